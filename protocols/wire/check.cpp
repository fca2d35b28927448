#include "protocols/wire/check.h"

namespace quillon::wire {
namespace {

constexpr std::array<std::uint16_t, 256> makeCrc16Table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

// For four bytes at a time: after[k - 1] is the table of a byte followed by
// k zero bytes. The check value is linear, so the register's two bytes and
// the next two data bytes each take their own entry and the four lookups run
// side by side instead of one after the other.
constexpr std::array<std::array<std::uint16_t, 256>, 3> makeCrc16TablesAfter(
    const std::array<std::uint16_t, 256>& base) {
  std::array<std::array<std::uint16_t, 256>, 3> after{};
  for (int k = 0; k < 3; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t prev = k == 0 ? base[i] : after[k - 1][i];
      after[k][i] = static_cast<std::uint16_t>((prev << 8) ^ base[prev >> 8]);
    }
  }
  return after;
}

constinit const std::array<std::array<std::uint16_t, 256>, 3> kCrc16After = makeCrc16TablesAfter(makeCrc16Table());

// CRC-32, four bytes at a time: t[k] is the table of a byte followed by k
// zero bytes, so the four lookups of a word run side by side.
constexpr std::array<std::array<std::uint32_t, 256>, 4> makeCrc32Tables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 4; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

}  // namespace

constinit const std::array<std::uint16_t, 256> kCrc16Table = makeCrc16Table();
constinit const std::array<std::array<std::uint32_t, 256>, 4> kCrc32Tables = makeCrc32Tables();

std::uint16_t crc16Run(std::uint16_t crc, const std::uint8_t* data, std::int32_t count) noexcept {
  std::uint32_t r = crc;
  std::int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    r = static_cast<std::uint32_t>(kCrc16After[2][(r >> 8) ^ data[i]] ^ kCrc16After[1][(r & 0xFF) ^ data[i + 1]] ^
                                   kCrc16After[0][data[i + 2]] ^ kCrc16Table[data[i + 3]]);
  }
  for (; i < count; ++i) r = crc16Step(r, data[i]) & 0xFFFF;
  return static_cast<std::uint16_t>(r);
}

std::uint16_t crc16(const std::uint8_t* data, std::int32_t count) noexcept { return crc16Run(0, data, count); }

std::uint32_t crc32Run(std::uint32_t reg, const std::uint8_t* data, std::int32_t count) noexcept {
  const auto& t = kCrc32Tables;
  std::int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    reg ^= static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
           static_cast<std::uint32_t>(data[i + 2]) << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24;
    reg = t[3][reg & 0xFF] ^ t[2][(reg >> 8) & 0xFF] ^ t[1][(reg >> 16) & 0xFF] ^ t[0][reg >> 24];
  }
  for (; i < count; ++i) reg = crc32Step(reg, data[i]);
  return reg;
}

std::uint32_t crc32(const std::uint8_t* data, std::int32_t count) noexcept {
  return ~crc32Run(0xFFFFFFFFu, data, count);
}

std::int32_t byteSum(const std::uint8_t* data, std::int32_t count) noexcept {
  std::int32_t sum = 0;
  for (std::int32_t i = 0; i < count; ++i) sum += data[i];
  return sum;
}

}  // namespace quillon::wire
