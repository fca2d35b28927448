// ZModem bytes as sz and rz put them on the line, for the frame tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quillon::zwire {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const Bytes kHexLead{'*', '*', 0x18, 'B'};
inline const Bytes kHexEnd{0x0D, 0x8A, 0x11};
// A hex header of these digits (type, four bytes, check value), with the
// CR, LF and XON after it.
inline Bytes hexHeader(const std::string& digits) { return cat({kHexLead, bytesOf(digits), kHexEnd}); }

// rz's ZRINIT (sent when it starts, and again as its answer to ZRQINIT) and
// its ZRPOS.
inline const Bytes kRzZrinit = hexHeader("0100000023" "be50");
inline const Bytes kRzZrpos = hexHeader("0900000000" "a87c");

}  // namespace quillon::zwire
