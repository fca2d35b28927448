// Kermit packets: built for the line, and found in what came from it.
#include <cstring>

#include "protocols/wire/check.h"
#include "protocols/wire/kermit.h"

namespace quillon::kermit {
namespace {

// The one-character check lets about one garbled packet in 64 through; a
// sequence number past 63, a type that is no capital letter, or a data
// packet holding a character no sender puts there betrays most of those.
// With 8th-bit prefixing agreed no sender puts a byte with the high bit in
// the data; control characters are not judged (a sender may leave some of
// them bare: prefixing is the sender's choice beyond the mark).
bool looksSent(std::uint8_t seq, std::uint8_t type, const std::uint8_t* data, std::int32_t dataLen, bool eighthBit) {
  if (unchar(seq) > 63 || type < 'A' || type > 'Z') return false;
  if (type != 'D' || !eighthBit) return true;
  for (std::int32_t i = 0; i < dataLen; ++i) {
    if (data[i] & 0x80) return false;
  }
  return true;
}

}  // namespace

std::int32_t buildPacket(std::uint8_t type, std::int32_t seq, const std::uint8_t* data, std::int32_t n,
                         std::uint8_t eol, std::uint8_t* out) noexcept {
  out[0] = kMark;
  out[1] = tochar(n + 3);
  out[2] = tochar(seq);
  out[3] = type;
  if (n > 0) std::memcpy(out + 4, data, static_cast<std::size_t>(n));
  out[4 + n] = tochar(blockCheck1(wire::byteSum(out + 1, 3 + n)));
  out[5 + n] = eol;
  return n + 6;
}

PacketScan scanPacket(const std::uint8_t* data, std::int32_t length, std::int32_t maxSkip, bool eighthBitAgreed,
                      std::uint8_t* out) noexcept {
  std::int32_t mark = 0;
  while (mark < length && data[mark] != kMark) {
    if (mark == maxSkip) return {Scan::bad, mark, 0};
    ++mark;
  }
  if (mark == length) return {Scan::needMore, length, kShortestPacket};
  // Until LEN has come the packet is taken to be the shortest one.
  std::int32_t total = kShortestPacket;
  for (std::int32_t at = mark + 1; at < mark + total; ++at) {
    if (at >= length) return {Scan::needMore, mark, mark + total - length};
    std::uint8_t c = data[at];
    if (c == kMark) return {Scan::restart, at, 0};
    if (at == mark + 1) {
      // An extended-length packet (LEN a space) and a LEN below 3 are no
      // packet; what follows is skipped by the next search for a MARK.
      if (unchar(c) < 3) return {Scan::bad, at + 1, 0};
      total = unchar(c) + 2;
    }
  }
  const std::uint8_t* p = data + mark;
  std::int32_t dataLen = total - kShortestPacket;
  std::int32_t sum = wire::byteSum(p + 1, 3 + dataLen);
  std::uint8_t seq = p[2];
  std::uint8_t type = p[3];
  if (unchar(p[4 + dataLen]) != blockCheck1(sum) || !looksSent(seq, type, p + 4, dataLen, eighthBitAgreed)) {
    return {Scan::bad, mark + total, 0};
  }
  out[0] = kMark;
  out[1] = static_cast<std::uint8_t>(unchar(p[1]));
  out[2] = static_cast<std::uint8_t>(unchar(seq));
  out[3] = type;
  std::memcpy(out + 4, p + 4, static_cast<std::size_t>(dataLen));
  out[4 + dataLen] = 0;
  return {Scan::packet, mark + total, 0};
}

}  // namespace quillon::kermit
