// The check values of the three protocols: CRC-16 (the XModem family's CRC
// blocks, ZModem's 16-bit frames), CRC-32 (ZModem's 32-bit frames) and the
// arithmetic sum (the XModem checksum, Kermit's one-character check).
#pragma once

#include <array>
#include <cstdint>

namespace quillon::wire {

// CRC-16/XMODEM (polynomial 0x1021, MSB first), one byte on a register the
// caller holds. The register is not masked: earlier contents shift up past
// bit 15, so callers keep its low 16 bits.
extern const std::array<std::uint16_t, 256> kCrc16Table;
inline std::uint32_t crc16Step(std::uint32_t crc, std::uint8_t b) noexcept {
  return (crc << 8) ^ kCrc16Table[((crc >> 8) ^ b) & 0xFF];
}
// The check value crc (16 bits) carried on over count bytes, four at a time.
std::uint16_t crc16Run(std::uint16_t crc, const std::uint8_t* data, std::int32_t count) noexcept;
// CRC-16/XMODEM of a whole buffer, from zero.
std::uint16_t crc16(const std::uint8_t* data, std::int32_t count) noexcept;

// CRC-32 as ZModem's 32-bit frames carry it (the common one: reflected,
// from all ones, sent inverted and low byte first). The step and the run
// carry the register as it is; crc32 gives the value of a whole buffer.
extern const std::array<std::array<std::uint32_t, 256>, 4> kCrc32Tables;
inline std::uint32_t crc32Step(std::uint32_t reg, std::uint8_t b) noexcept {
  return kCrc32Tables[0][(reg ^ b) & 0xFF] ^ (reg >> 8);
}
std::uint32_t crc32Run(std::uint32_t reg, const std::uint8_t* data, std::int32_t count) noexcept;
std::uint32_t crc32(const std::uint8_t* data, std::int32_t count) noexcept;

// The arithmetic sum of count bytes (0 when count <= 0): the XModem checksum
// is its low byte, Kermit's one-character check is folded from it.
std::int32_t byteSum(const std::uint8_t* data, std::int32_t count) noexcept;

}  // namespace quillon::wire
