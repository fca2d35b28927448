// Data-field encoding: control, 8th-bit and repeat prefixing.
#include <cstring>

#include "protocols/kermit/packets.h"
#include "transfer/link.h"

namespace quillon::kermit {
namespace {

constexpr std::int32_t kFileChunk = 2048;
// The count travels as one character through tochar, so 94 becomes 126, the last printable one.
constexpr std::int32_t kMaxRepeat = 94;

bool isControl(std::uint8_t c) { return c < 0x20 || c == 0x7F; }

// Appends the prefixed form of b at out[n]: at most 3 characters. Without
// 8th-bit prefixing the high bit travels with the character itself, as an
// 8-bit line carries it.
void putPrefixed(const KermitParams& p, std::uint8_t* out, std::int32_t& n, std::uint8_t b) {
  std::uint8_t h = b & 0x80;
  std::uint8_t c = b & 0x7F;
  if (p.useBinPrefix) {
    // The 8th-bit prefix as data must itself be quoted: with '&' and '#' as prefixes, 0x26 becomes
    // "#&" and 0xA6 becomes "&#&".
    if (c == (p.binPrefix & 0x7F)) {
      if (h) out[n++] = p.binPrefix;
      out[n++] = p.ctlPrefix;
      out[n++] = p.binPrefix;
      return;
    }
    if (h) out[n++] = p.binPrefix;
    // The prefix now carries the high bit, so the character below must go out without it.
    h = 0;
  }
  if (isControl(c)) {
    out[n++] = p.ctlPrefix;
    // Flipping bit 6 makes a control printable: 0x0D goes out as 'M', 0x7F as '?'.
    out[n++] = static_cast<std::uint8_t>(ctl(c) | h);
    return;
  }
  bool isPrefix = c == (p.ctlPrefix & 0x7F) || (p.useRepeat && c == (p.repeatPrefix & 0x7F));
  if (isPrefix) out[n++] = p.ctlPrefix;
  out[n++] = static_cast<std::uint8_t>(c | h);
}

// The longest prefixed form of one byte.
constexpr std::int32_t kLongestPrefixed = 3;

}  // namespace

bool highBitLost(const Channel& ch) noexcept {
  // A line of fewer than 8 data bits, or with parity, loses the high bit.
  bool sevenBit = (ch.xfer.line.byteSize != 0 && ch.xfer.line.byteSize < 8) || ch.xfer.line.parity != 0;
  return sevenBit && !ch.kermit.params.useBinPrefix;
}

std::int32_t encodeText(const KermitParams& p, const std::uint8_t* text, std::int32_t length, std::uint8_t* out,
                        std::int32_t capacity) noexcept {
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    // Each byte is built here first, so out is never written beyond capacity.
    std::uint8_t one[kLongestPrefixed];
    std::int32_t m = 0;
    putPrefixed(p, one, m, text[i]);
    if (n + m > capacity) return -1;
    std::memcpy(out + n, one, static_cast<std::size_t>(m));
    n += m;
  }
  return n;
}

bool kermitEncodeData(Channel& ch) noexcept {
  KermitState& k = ch.kermit;
  const KermitParams& p = k.params;
  k.encodedLen = 0;
  k.packetFileBytes = 0;
  // The limit is tested only after a sequence is added, and one adds up to 5 characters (2 for a
  // repeat, 3 for the byte). With maxLen 94 the limit is 85 and the field ends at 90 at most.
  const std::int32_t limit = p.maxLen - 9;
  bool sevenBit = highBitLost(ch);
  for (;;) {
    if (k.fileBufPos >= k.fileBufLen) {
      k.fileBufLen = link::readFile(ch, k.fileBuffer, kFileChunk);
      if (k.fileBufLen <= 0) {
        k.fileBufLen = 0;
        k.atEndOfFile = 1;
        return true;
      }
      k.fileBufPos = 0;
    }
    std::uint8_t b = k.fileBuffer[k.fileBufPos];
    // The byte is neither counted nor consumed; encodedLen still covers what was encoded before
    // it.
    if (sevenBit && (b & 0x80)) return false;
    k.packetFileBytes += 1;
    if (p.useRepeat) {
      std::int32_t run = 1;
      while (run < kMaxRepeat && k.fileBufPos + run < k.fileBufLen && k.fileBuffer[k.fileBufPos + run] == b) ++run;
      // A repeat costs two extra characters, so a run of 3 would gain nothing. Runs stop at the
      // end of the buffered chunk.
      if (run >= 4) {
        ch.link.packetBuffer[k.encodedLen++] = p.repeatPrefix;
        ch.link.packetBuffer[k.encodedLen++] = tochar(run);
        k.packetFileBytes += run - 1;
        // Leaves the position on the run's last byte; the common step below moves past it.
        k.fileBufPos += run - 1;
      }
    }
    putPrefixed(p, ch.link.packetBuffer, k.encodedLen, b);
    k.fileBufPos += 1;
    if (k.encodedLen > limit) return true;
  }
}

Decoded decodeField(const KermitParams& p, const std::uint8_t* field, std::int32_t length, std::uint8_t* out,
                    std::int32_t capacity) noexcept {
  Decoded d{0, 0, false};
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    std::uint8_t c = field[i++];
    std::int32_t count = 1;
    if (p.useRepeat && c == p.repeatPrefix) {
      // A repeat needs its count and at least one more character. On a break, fieldUsed stays at
      // the end of the last whole sequence.
      if (i + 1 >= length) break;
      count = unchar(field[i++]);
      c = field[i++];
    }
    std::uint8_t h = 0;
    if (p.useBinPrefix && c == p.binPrefix) {
      if (i >= length) break;
      c = field[i++];
      h = 0x80;
    }
    if (c == p.ctlPrefix) {
      if (i >= length) break;
      c = field[i++];
      std::uint8_t low = c & 0x7F;
      // Only this range stands for controls: 'M' turns back into 0x0D, while a quoted '#' (0x23)
      // stays itself.
      if (low >= 0x3F && low <= 0x5F) c = ctl(c);
    }
    if (d.bytes + count > capacity) {
      // Points back to the sequence's first prefix, so the next call decodes it whole.
      d.fieldUsed = start;
      d.full = true;
      return d;
    }
    std::memset(out + d.bytes, static_cast<std::uint8_t>(c | h), static_cast<std::size_t>(count));
    d.bytes += count;
    d.fieldUsed = i;
  }
  return d;
}

}  // namespace quillon::kermit
