// ZModem frames as a peer puts them on the wire, for the tests: built with
// a CRC and an escaping of their own, so that they check the library's
// frames rather than repeat them. No engine header: the wire tests use
// them with the wire library alone.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

namespace quillon::test::zpeer {

using Bytes = std::vector<std::uint8_t>;

enum Type : int {
  ZRQINIT = 0, ZRINIT = 1, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZFIN = 8, ZRPOS = 9,
  ZDATA = 10, ZEOF = 11, ZCHALLENGE = 14,
};
constexpr std::uint8_t kZdle = 0x18;

inline std::uint16_t crc16(const Bytes& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// CRC-32 as the 32-bit frames carry it: reflected, from all ones, inverted,
// sent low byte first.
inline std::uint32_t crc32(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}
inline void putLittleEndian(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::array<std::uint8_t, 4> posBytes(std::uint32_t p) {
  return {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p >> 16),
          static_cast<std::uint8_t>(p >> 24)};
}

inline Bytes hexHeader(int type, std::array<std::uint8_t, 4> b) {
  Bytes raw{static_cast<std::uint8_t>(type), b[0], b[1], b[2], b[3]};
  std::uint16_t crc = crc16(raw);
  raw.push_back(static_cast<std::uint8_t>(crc >> 8));
  raw.push_back(static_cast<std::uint8_t>(crc));
  Bytes out{'*', '*', kZdle, 'B'};
  const char* digits = "0123456789abcdef";
  for (std::uint8_t v : raw) {
    out.push_back(static_cast<std::uint8_t>(digits[v >> 4]));
    out.push_back(static_cast<std::uint8_t>(digits[v & 15]));
  }
  out.push_back(0x0D);
  out.push_back(0x8A);
  if (type != ZFIN && type != ZACK) out.push_back(0x11);
  return out;
}
inline Bytes hexHeader(int type, std::uint32_t pos) { return hexHeader(type, posBytes(pos)); }

// Every control character escaped, as a receiver asking ESCCTL would get.
inline void putEscaped(Bytes& out, std::uint8_t c) {
  if ((c & 0x60) == 0) {
    out.push_back(kZdle);
    out.push_back(static_cast<std::uint8_t>(c ^ 0x40));
  } else {
    out.push_back(c);
  }
}

inline Bytes binHeader(int type, std::array<std::uint8_t, 4> b) {
  Bytes raw{static_cast<std::uint8_t>(type), b[0], b[1], b[2], b[3]};
  std::uint16_t crc = crc16(raw);
  raw.push_back(static_cast<std::uint8_t>(crc >> 8));
  raw.push_back(static_cast<std::uint8_t>(crc));
  Bytes out{'*', kZdle, 'A'};
  for (std::uint8_t v : raw) putEscaped(out, v);
  return out;
}
inline Bytes binHeader(int type, std::uint32_t pos) { return binHeader(type, posBytes(pos)); }

// A binary header with a 32-bit check value ('*' ZDLE 'C'): its frame's
// subpackets carry one too.
inline Bytes bin32Header(int type, std::array<std::uint8_t, 4> b) {
  Bytes raw{static_cast<std::uint8_t>(type), b[0], b[1], b[2], b[3]};
  putLittleEndian(raw, crc32(raw));
  Bytes out{'*', kZdle, 'C'};
  for (std::uint8_t v : raw) putEscaped(out, v);
  return out;
}
inline Bytes bin32Header(int type, std::uint32_t pos) { return bin32Header(type, posBytes(pos)); }

// A data subpacket ended by end, with a 16-bit check value (high byte
// first) or a 32-bit one (low byte first); damage spoils the check value.
inline Bytes subpacketWith(const Bytes& data, char end, bool wide, bool damage) {
  Bytes out;
  for (std::uint8_t v : data) putEscaped(out, v);
  Bytes covered = data;
  covered.push_back(static_cast<std::uint8_t>(end));
  Bytes check;
  if (wide) {
    putLittleEndian(check, crc32(covered) ^ (damage ? 0x00010000u : 0u));
  } else {
    std::uint16_t crc = static_cast<std::uint16_t>(crc16(covered) ^ (damage ? 0x0100 : 0));
    check = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  }
  out.push_back(kZdle);
  out.push_back(static_cast<std::uint8_t>(end));
  for (std::uint8_t v : check) putEscaped(out, v);
  if (end == 'k') out.push_back(0x11);
  return out;
}
inline Bytes subpacket(const Bytes& data, char end, bool damage = false) {
  return subpacketWith(data, end, false, damage);
}
inline Bytes subpacket32(const Bytes& data, char end, bool damage = false) {
  return subpacketWith(data, end, true, damage);
}

// A peer's cancel: the five CAN that make one, and what lrzsz sends when it
// gives up (ten CAN and ten backspaces).
struct CancelForm {
  const char* name;
  Bytes bytes;
};
inline void PrintTo(const CancelForm& c, std::ostream* os) { *os << c.name; }
inline std::vector<CancelForm> cancelForms() {
  Bytes lrzsz(10, kZdle);
  lrzsz.insert(lrzsz.end(), 10, 0x08);
  return {{"FiveCan", Bytes(5, kZdle)}, {"Lrzsz", lrzsz}};
}

}  // namespace quillon::test::zpeer
