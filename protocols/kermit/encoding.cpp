// Data-field encoding: control, 8th-bit and repeat prefixing.
#include <cstring>

#include "protocols/kermit/packets.h"
#include "transfer/link.h"

namespace quillon::kermit {
namespace {

// Turns file bytes into packet data fields and back. kermitEncodeData draws bytes from fileBuffer,
// refills it through the link, collapses runs and hands the byte to putPrefixed, which appends to
// packetBuffer at encodedLen. fileBufPos carries over between calls, so one buffer can feed
// several packets. decodeField touches no channel state and undoes the prefixes in the order they
// were written: repeat, 8th bit, control.
constexpr std::int32_t kFileChunk = 2048;
constexpr std::int32_t kMaxRepeat = 94;

void put(Channel& ch, std::uint8_t c) { ch.link.packetBuffer[ch.kermit.encodedLen++] = c; }

bool isControl(std::uint8_t c) { return c < 0x20 || c == 0x7F; }

// Without 8th-bit prefixing the high bit travels with the character itself,
// as an 8-bit line carries it.
void putPrefixed(Channel& ch, std::uint8_t b) {
  // With & as binPrefix, 0x81 goes out as &#A and 0xA6 as &#&; without 8th-bit prefixing 0x81
  // becomes # and 0xC1.
  const KermitParams& p = ch.kermit.params;
  std::uint8_t h = b & 0x80;
  std::uint8_t c = b & 0x7F;
  if (p.useBinPrefix) {
    if (c == (p.binPrefix & 0x7F)) {
      if (h) put(ch, p.binPrefix);
      put(ch, p.ctlPrefix);
      put(ch, p.binPrefix);
      return;
    }
    if (h) put(ch, p.binPrefix);
    h = 0;
  }
  if (isControl(c)) {
    put(ch, p.ctlPrefix);
    put(ch, static_cast<std::uint8_t>(ctl(c) | h));
    return;
  }
  bool isPrefix = c == (p.ctlPrefix & 0x7F) || (p.useRepeat && c == (p.repeatPrefix & 0x7F));
  if (isPrefix) put(ch, p.ctlPrefix);
  put(ch, static_cast<std::uint8_t>(c | h));
}

// A line of fewer than 8 data bits, or with parity, loses the high bit.
bool lineIsSevenBit(const Channel& ch) {
  return (ch.settings.byteSize != 0 && ch.settings.byteSize < 8) || ch.settings.parity != 0;
}

}  // namespace

bool kermitEncodeData(Channel& ch) noexcept {
  KermitState& k = ch.kermit;
  const KermitParams& p = k.params;
  k.encodedLen = 0;
  k.packetFileBytes = 0;
  // One pass adds at most five characters (repeat prefix, count, 8th-bit prefix, control prefix,
  // character), so stopping once past maxLen - 9 keeps a field within maxLen - 4: 90 for a maxLen
  // of 94.
  const std::int32_t limit = p.maxLen - 9;
  bool sevenBit = !p.useBinPrefix && lineIsSevenBit(ch);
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
    if (sevenBit && (b & 0x80)) return false;
    k.packetFileBytes += 1;
    if (p.useRepeat) {
      std::int32_t run = 1;
      while (run < kMaxRepeat && k.fileBufPos + run < k.fileBufLen && k.fileBuffer[k.fileBufPos + run] == b) ++run;
      // The repeat form costs two extra characters, so AAAAA becomes ~%A while AAA stays as it is.
      if (run >= 4) {
        put(ch, p.repeatPrefix);
        put(ch, tochar(run));
        k.packetFileBytes += run - 1;
        k.fileBufPos += run - 1;
      }
    }
    putPrefixed(ch, b);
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
      // Only 0x3F to 0x5F map back to controls: #@ gives 0 and #? gives 0x7F, while a quoted
      // prefix such as ## stays itself.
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
