#include "protocols/xmodem/blocks.h"

#include <cstring>

#include "transfer/link.h"
#include "transfer/offered_file.h"

namespace quillon::xmodem {
namespace {

// The check covers the data alone, so the block number needs its own complement byte. With a
// checkLength other than 1 the CRC goes high byte first: 0x1234 is stored as 0x12, 0x34.
void putCheck(std::uint8_t* block, std::int32_t blockSize, std::int32_t checkLength) {
  const std::uint8_t* data = block + 3;
  if (checkLength == 1) {
    block[3 + blockSize] = static_cast<std::uint8_t>(link::byteSum(data, blockSize));
    return;
  }
  std::uint16_t crc = link::crc16(data, blockSize);
  block[3 + blockSize] = static_cast<std::uint8_t>(crc >> 8);
  block[4 + blockSize] = static_cast<std::uint8_t>(crc);
}

// What may follow the size digits: a NUL, a space or SUB padding. Anything else, as in "12x",
// means the field is not taken as a size.
bool isSizeEnd(std::uint8_t c) { return c == 0 || c == ' ' || c == kSub; }

}  // namespace

MemberSettings settingsFor(std::uint8_t protocol) noexcept {
  switch (protocol) {
    case 0: return {128, kNak, 1};
    case 1: return {128, kWantCrc, 2};
    case 2: return {1024, kWantCrc, 2};
    case 3: return {1024, kWantCrc, 2};
    default: return {1024, kWantStream, 2};
  }
}

std::int32_t sealBlock(std::uint8_t* block, std::int32_t blockSize, std::int32_t checkLength,
                       std::int32_t number) noexcept {
  block[0] = blockSize == 1024 ? kStx : kSoh;
  // Numbers wrap at 256: block 257 goes out as 1, with complement 254.
  block[1] = static_cast<std::uint8_t>(number);
  block[2] = static_cast<std::uint8_t>(255 - block[1]);
  putCheck(block, blockSize, checkLength);
  return blockLength(blockSize, checkLength);
}

bool buildHeaderBlock(std::uint8_t* block, std::int32_t blockSize, const char* name, std::int32_t size,
                      std::int64_t modified, std::int32_t mode) noexcept {
  std::uint8_t facts[transfer::kFactsRoom];
  std::size_t factsLength = static_cast<std::size_t>(transfer::announcedFacts(size, modified, mode, facts));
  std::size_t nameLength = std::strlen(name);
  if (nameLength + 1 + factsLength + 1 > static_cast<std::size_t>(blockSize)) {
    factsLength = static_cast<std::size_t>(transfer::announcedFacts(size, 0, -1, facts));
  }
  if (nameLength + 1 + factsLength + 1 > static_cast<std::size_t>(blockSize)) return false;
  std::uint8_t* data = block + 3;
  std::memcpy(data, name, nameLength);
  data[nameLength] = 0;
  std::memcpy(data + nameLength + 1, facts, factsLength);
  std::size_t used = nameLength + 1 + factsLength;
  data[used++] = 0;
  std::memset(data + used, kSub, static_cast<std::size_t>(blockSize) - used);
  sealBlock(block, blockSize, 2, 0);
  return true;
}

std::int32_t buildEndOfBatch(std::uint8_t* block) noexcept {
  // The zero at the first data byte is the empty name that parseHeader reads as the end of the
  // batch.
  std::memset(block + 3, 0, 128);
  return sealBlock(block, 128, 2, 0);
}

void padWithSub(std::uint8_t* data, std::int32_t count) noexcept {
  if (count > 0) std::memset(data, kSub, static_cast<std::size_t>(count));
}

std::int32_t trimSubCount(const std::uint8_t* data, std::int32_t count) noexcept {
  std::int32_t trailing = 0;
  while (trailing < count && data[count - 1 - trailing] == kSub) ++trailing;
  // 'A', SUB, SUB gives 1, but three SUB give 3: a block of nothing else is kept whole. A file's
  // own trailing SUB bytes look like padding and are cut too.
  return trailing == count ? count : count - trailing;
}

// The whole block must already be in the buffer. block[0] is not examined; the caller has derived
// blockSize from it.
bool blockIsSound(const std::uint8_t* block, std::int32_t blockSize, std::int32_t checkLength) noexcept {
  if (block[2] != static_cast<std::uint8_t>(255 - block[1])) return false;
  const std::uint8_t* data = block + 3;
  if (checkLength == 1) return block[3 + blockSize] == static_cast<std::uint8_t>(link::byteSum(data, blockSize));
  std::uint16_t crc = link::crc16(data, blockSize);
  return block[3 + blockSize] == static_cast<std::uint8_t>(crc >> 8) &&
         block[4 + blockSize] == static_cast<std::uint8_t>(crc);
}

Header parseHeader(const std::uint8_t* data, std::int32_t length) noexcept {
  Header h{};
  // An empty name ends the batch; senders need not clear the rest.
  h.endOfBatch = length > 0 && data[0] == 0;
  const void* nul = std::memchr(data, 0, static_cast<std::size_t>(length));
  if (h.endOfBatch || nul == nullptr) return h;
  h.hasName = true;
  std::int32_t end = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(nul) - data);
  // Only the last path element counts, so the file lands directly in the folder.
  std::int32_t start = 0;
  for (std::int32_t i = 0; i < end; ++i) {
    if (data[i] == '/' || data[i] == '\\' || data[i] == ':') start = i + 1;
  }
  h.name = reinterpret_cast<const char*>(data + start);
  h.nameLength = static_cast<std::size_t>(end - start);

  std::int64_t value = 0;
  std::int32_t i = end + 1;
  std::int32_t digits = 0;
  for (; i < length && data[i] >= '0' && data[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (data[i] - '0');
    if (value > 0x7FFFFFFF) return h;
  }
  if (digits == 0 || (i < length && !isSizeEnd(data[i]))) return h;
  h.hasSize = true;
  h.size = static_cast<std::int32_t>(value);
  if (i < length) h.modified = transfer::modifiedAfterSize(data + i, length - i);
  return h;
}

}  // namespace quillon::xmodem
