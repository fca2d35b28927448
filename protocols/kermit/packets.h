// The packet layer of the Kermit engine: bytes from the port, packets out
// and in, the data-field encoding and the Send-Init exchange. Everything
// works on one channel's own buffers, on its worker thread.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::kermit {

inline constexpr std::uint8_t kMark = 0x01;
// The longest plain-text field a normal packet carries (LEN at most 94).
inline constexpr std::int32_t kMaxPlainField = 90;

constexpr std::uint8_t tochar(std::int32_t x) { return static_cast<std::uint8_t>(x + 32); }
constexpr std::int32_t unchar(std::uint8_t c) { return static_cast<std::uint8_t>(c - 32); }
constexpr std::uint8_t ctl(std::uint8_t c) { return static_cast<std::uint8_t>(c ^ 64); }
// The single-character block check of an arithmetic sum (0..63).
constexpr std::int32_t blockCheck1(std::int32_t sum) { return (sum + ((sum & 0xC0) >> 6)) & 0x3F; }

// The long-packet maximum a channel announces (fields 11 and 12).
std::int32_t longMaxLen(const Channel& ch) noexcept;

// --- The packet reader without I/O ---------------------------------------

// The shortest packet: MARK, LEN, SEQ, TYPE and the check.
inline constexpr std::int32_t kShortestPacket = 5;

enum class Scan {
  packet,    // a sound packet, written to out
  bad,       // no packet: damaged, a LEN below 3 (an extended-length packet), or no MARK within the bytes allowed
  restart,   // a MARK inside the packet begun: the next scan starts at it, as a packet cut short by the line is
             // followed by the peer's repeat of it
  needMore,  // the bytes end before the packet (or its MARK) does
};
struct PacketScan {
  Scan found;
  std::int32_t used;     // bytes taken (needMore: the noise before the MARK; the MARK and what follows stay)
  std::int32_t awaited;  // needMore: how many more bytes the packet needs at the least
};
// Looks for one packet at the front of length bytes, skipping at most
// maxSkip bytes of noise before its MARK. A packet's bytes go to out as the
// channel's packetBuffer holds them: MARK, LEN - 32 (the character count),
// SEQ - 32, TYPE, the data (from out + 4, at most 91 characters) and a NUL.
// With 8th-bit prefixing agreed, a data packet holding a byte with the high
// bit is no packet (the one-character check lets about one garbled packet
// in 64 through; a sequence number past 63, a type that is no capital
// letter, or such a byte betrays most of those).
PacketScan scanPacket(const std::uint8_t* data, std::int32_t length, std::int32_t maxSkip, bool eighthBitAgreed,
                      std::uint8_t* out) noexcept;
// Pads (if any), then the packet whose data are packetBuffer[0 .. n-1];
// the packet is kept for kermitResendPacket.
void kermitSendPacket(Channel& ch, std::uint8_t type, std::int32_t seq, std::int32_t n) noexcept;
// Discards waiting input and sends the kept packet again, without pads.
void kermitResendPacket(Channel& ch) noexcept;
// One packet into packetBuffer (data from offset 4): true with rxType,
// rxSeq and rxDataLen set; false (rxType 'Q') on silence, damage, a cut,
// an extended-length packet, a LEN below 3, or a line that never brings a
// MARK within about a second or 3000 bytes.
bool kermitReceivePacket(Channel& ch) noexcept;

// The next data field from the file into packetBuffer from offset 0. False
// (nothing more encoded) when the next byte has its high bit set and the
// line cannot carry it: fewer than 8 data bits or parity, and no 8th-bit
// prefixing agreed.
bool kermitEncodeData(Channel& ch) noexcept;
// The line loses the high bit of a byte (fewer than 8 data bits or parity)
// and no 8th-bit prefixing was agreed to carry it.
bool highBitLost(const Channel& ch) noexcept;
// A text (a file name) as a data field under the prefixes in force, into out:
// control characters and the prefix characters quoted, the high bit by the
// 8th-bit prefix when agreed (else with the character), no repeat counts.
// A text that needs no prefix comes out as it is. The field's length, or -1
// when it would be longer than capacity.
std::int32_t encodeText(const KermitParams& p, const std::uint8_t* text, std::int32_t length, std::uint8_t* out,
                        std::int32_t capacity) noexcept;
// The most bytes one sequence of a data field stands for (a repeat count).
inline constexpr std::int32_t kLongestSequence = 255;
struct Decoded {
  std::int32_t fieldUsed;  // characters of the field decoded
  std::int32_t bytes;      // bytes written to out
  bool full;               // out had no room for the next sequence: call again for the rest
};
// Decodes a data field under the agreed prefixes into out (capacity bytes,
// at least kLongestSequence). A field that ends inside a prefix sequence
// yields what came before it.
Decoded decodeField(const KermitParams& p, const std::uint8_t* field, std::int32_t length, std::uint8_t* out,
                    std::int32_t capacity) noexcept;

void kermitSetDefaults(Channel& ch) noexcept;
// Fields 0 to 9 of this side's Send-Init into packetBuffer, and 10 to 12
// when the last received packet had 13 data characters; the count written.
std::int32_t kermitBuildSendInit(Channel& ch) noexcept;
// The peer's Send-Init from the last received packet. Fields the peer did
// not send keep their defaults; maxLen is held to what a normal packet
// can be.
void kermitParseSendInit(Channel& ch) noexcept;
void kermitNegotiate(Channel& ch) noexcept;

// The longest plain-text field this side sends: at most 90, and no more
// than the peer's maxLen allows when it announced room for any.
std::int32_t plainFieldLimit(const Channel& ch) noexcept;

}  // namespace quillon::kermit
