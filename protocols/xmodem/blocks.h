// The XModem family's wire format: control characters, the settings of each
// family member, data blocks, YModem block 0 and the end-of-batch block.
// Pure functions over byte buffers, shared by the sender and the receiver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon::xmodem {

inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kCan = 0x18;
inline constexpr std::uint8_t kSub = 0x1A;
inline constexpr std::uint8_t kWantCrc = 'C';
inline constexpr std::uint8_t kWantStream = 'G';

struct MemberSettings {
  std::int32_t blockSize;
  std::uint8_t startChar;
  std::int16_t checkLength;
};

// Protocols 0 to 4; anything else reads as YModem-G.
MemberSettings settingsFor(std::uint8_t protocol) noexcept;

// Bytes of a whole block on the wire: header, number, complement, data, check.
constexpr std::int32_t blockLength(std::int32_t blockSize, std::int32_t checkLength) noexcept {
  return 3 + blockSize + checkLength;
}

// Fills in header, number, complement and check of the block whose data
// (blockSize bytes) already stand at block[3]; the block's length.
std::int32_t sealBlock(std::uint8_t* block, std::int32_t blockSize, std::int32_t checkLength,
                       std::int32_t number) noexcept;

// Builds YModem block 0 for a file: name, NUL, size in decimal and (in
// octal, each after a space) the modification time and the mode, NUL, SUB to
// the end, always with a CRC. A time of 0 or less is left out, and so is a
// negative mode; where they do not fit in blockSize bytes, the size goes
// alone. False (nothing built) when the name and size do not fit.
bool buildHeaderBlock(std::uint8_t* block, std::int32_t blockSize, const char* name, std::int32_t size,
                      std::int64_t modified = 0, std::int32_t mode = -1) noexcept;

// The 133-byte all-zero block 0 that ends a batch; its length.
std::int32_t buildEndOfBatch(std::uint8_t* block) noexcept;

// data[0 .. count - 1] = SUB; nothing when count <= 0.
void padWithSub(std::uint8_t* data, std::int32_t count) noexcept;
// The length of count data bytes less their trailing SUB bytes; count
// itself when every byte is SUB, or when count <= 0.
std::int32_t trimSubCount(const std::uint8_t* data, std::int32_t count) noexcept;

// A received block is sound when its complement byte matches its number and
// its check matches its data.
bool blockIsSound(const std::uint8_t* block, std::int32_t blockSize, std::int32_t checkLength) noexcept;

// What a YModem block 0 announces.
struct Header {
  bool endOfBatch;        // the name is empty (the first data byte is NUL)
  bool hasName;           // a NUL ends the name within the data area
  const char* name;       // the name's last path element (after '/', '\\', ':')
  std::size_t nameLength;
  bool hasSize;           // decimal digits right after the name's NUL, fitting 31 bits
  std::int32_t size;
  std::int64_t modified;  // after the size and a space, in octal; 0 when none or unreadable
};

Header parseHeader(const std::uint8_t* data, std::int32_t length) noexcept;

}  // namespace quillon::xmodem
