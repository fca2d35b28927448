#include "protocols/zmodem/frames.h"

#include <array>
#include <cstring>

#include "platform/thread.h"
#include "transfer/link.h"
#include "transfer/protocols.h"

namespace quillon::zmodem {
namespace {

// XON and XOFF may stand anywhere in the stream: they are dropped.
constexpr link::ReadAhead kReadAhead{1200, true};
constexpr std::uint8_t kXon = 0x11;
constexpr char kHexDigits[] = "0123456789abcdef";

// How the escaping rule treats each byte value: sent as it is, escaped,
// or escaped only after a byte whose low seven bits are '@' (a carriage
// return after '@' could form a modem or terminal-server command). One
// table for a receiver that asks for every control character to be
// escaped, one for the rest: ZDLE, and DLE, XON and XOFF with the high bit
// or without.
enum Escape : std::uint8_t { kPlain, kEscaped, kAfterAt };

constexpr std::array<std::uint8_t, 256> makeEscapeTable(bool allControls) {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if ((c & 0x60) != 0) {
      table[c] = kPlain;
    } else if (allControls || c == 0x10 || c == 0x11 || c == 0x13 || c == 0x18 || c == 0x90 || c == 0x91 ||
               c == 0x93) {
      table[c] = kEscaped;
    } else {
      table[c] = (c & 0x7F) == 0x0D ? kAfterAt : kPlain;
    }
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kEscapeAll = makeEscapeTable(true);
constexpr std::array<std::uint8_t, 256> kEscapeSome = makeEscapeTable(false);

// Escapes count bytes of in into out under the rule, carrying lastSent;
// the number of bytes written (at most twice count).
std::int32_t escapeRun(Channel& ch, const std::uint8_t* in, std::int32_t count, std::uint8_t* out) {
  const std::uint8_t* table = ch.zmodem.escapeControls ? kEscapeAll.data() : kEscapeSome.data();
  std::uint8_t last = ch.zmodem.lastSent;
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t c = in[i];
    std::uint8_t kind = table[c];
    if (kind == kPlain || (kind == kAfterAt && (last & 0x7F) != 0x40)) {
      out[n++] = c;
      last = c;
    } else {
      out[n++] = kZdle;
      last = static_cast<std::uint8_t>(c ^ 0x40);
      out[n++] = last;
    }
  }
  ch.zmodem.lastSent = last;
  return n;
}

// Escapes c into out (one or two bytes) and keeps lastSent; the count.
int escapeInto(Channel& ch, std::uint8_t c, std::uint8_t* out) { return escapeRun(ch, &c, 1, out); }

void putHex(std::uint8_t* out, std::uint8_t value) {
  out[0] = static_cast<std::uint8_t>(kHexDigits[value >> 4]);
  out[1] = static_cast<std::uint8_t>(kHexDigits[value & 0x0F]);
}

// CRC-16 of the type byte and the four header bytes.
std::uint16_t headerCrc(const Channel& ch, std::uint8_t type) {
  const std::uint8_t* h = ch.zmodem.zHeader;
  const std::uint8_t bytes[5] = {type, h[0], h[1], h[2], h[3]};
  return link::crc16(bytes, 5);
}

// Waits, as the byte reader does, for the next byte and leaves it unread;
// false after about a second without one (at once when the routine must
// end). The read-ahead has been used up.
bool awaitByte(Channel& ch) {
  if (link::readAheadByte(ch, kReadAhead) == link::kNoByte) return false;
  --ch.link.rxPos;
  return true;
}

}  // namespace

int zReadByte(Channel& ch) noexcept {
  std::int32_t b = link::readAheadByte(ch, kReadAhead);
  return b == link::kNoByte ? kTimeout : b;
}

bool zInputWaiting(Channel& ch) noexcept { return link::readAheadWaiting(ch, kReadAhead); }

int zReadHeader(Channel& ch) noexcept {
  LinkBuffers& l = ch.link;
  HeaderScanner s{.cancelRun = ch.zmodem.cancelRun};
  bool silent = false;
  HeaderScan found;
  for (;;) {
    found = scanHeader(s, l.rxChunk + l.rxPos, l.rxLen - l.rxPos, silent);
    l.rxPos += found.used;
    if (found.found != HeaderFound::needMore) break;
    // Inside a run of CAN only what is already waiting counts.
    silent = found.wait ? !awaitByte(ch) : !zInputWaiting(ch);
  }
  ch.zmodem.cancelRun = s.cancelRun;
  switch (found.found) {
    case HeaderFound::header:
      std::memcpy(ch.zmodem.zHeader, s.data, sizeof s.data);
      ch.zmodem.rxHeaderType = s.type;
      ch.zmodem.rxCrc32 = s.crc32;
      return s.type;
    case HeaderFound::cancel:
      ch.zmodem.rxHeaderType = kZcan;
      return kZcan;
    default:
      ch.zmodem.rxHeaderType = -1;
      return kBad;
  }
}

int zReadDataSubpacket(Channel& ch) noexcept {
  LinkBuffers& l = ch.link;
  SubpacketScanner s{.crc32 = ch.zmodem.rxCrc32};
  l.rxDataLen = 0;
  for (;;) {
    if (ch.xfer.cancelRequested.load() || link::stopRequested(ch)) return kBad;
    SubpacketScan found = scanSubpacket(s, l.rxChunk + l.rxPos, l.rxLen - l.rxPos, ch.zmodem.subpacket,
                                        kZmodemMaxSubpacket);
    l.rxPos += found.used;
    l.rxDataLen = s.length;
    if (s.cancelRun != 0) ch.zmodem.cancelRun = s.cancelRun;
    switch (found.found) {
      case SubpacketFound::end:
        return kGotFrameEnd + s.frameEnd;
      case SubpacketFound::cancel:
        return kSubpacketCancel;
      case SubpacketFound::bad:
        return kBad;
      case SubpacketFound::needMore:
        break;
    }
    if (!awaitByte(ch)) return kTimeout;
  }
}

void zSendHexHeader(Channel& ch) noexcept {
  std::uint8_t* out = ch.link.txBuffer;
  std::uint8_t type = static_cast<std::uint8_t>(ch.zmodem.txHeaderType);
  out[0] = '*';
  out[1] = '*';
  out[2] = kZdle;
  out[3] = 'B';
  putHex(out + 4, type);
  for (int i = 0; i < 4; ++i) putHex(out + 6 + 2 * i, ch.zmodem.zHeader[i]);
  std::uint16_t crc = headerCrc(ch, type);
  putHex(out + 14, static_cast<std::uint8_t>(crc >> 8));
  putHex(out + 16, static_cast<std::uint8_t>(crc & 0xFF));
  out[18] = 0x0D;
  out[19] = 0x8A;
  std::int32_t length = 20;
  if (type != kZfin && type != kZack) out[length++] = kXon;
  link::transmit(ch, 0, length);
}

void zSendBinHeader(Channel& ch) noexcept {
  // Built whole and handed over in one write: at full speed every write is a
  // system call and a wake-up of the far end.
  link::transmit(ch, 0, zBuildBinHeader(ch, ch.link.txBuffer));
}

std::int32_t zBuildBinHeader(Channel& ch, std::uint8_t* out) noexcept {
  out[0] = '*';
  out[1] = kZdle;
  out[2] = 'A';
  std::int32_t length = 3;
  std::uint8_t type = static_cast<std::uint8_t>(ch.zmodem.txHeaderType);
  std::uint16_t crc = headerCrc(ch, type);
  std::uint8_t bytes[7] = {type, ch.zmodem.zHeader[0], ch.zmodem.zHeader[1], ch.zmodem.zHeader[2],
                           ch.zmodem.zHeader[3], static_cast<std::uint8_t>(crc >> 8),
                           static_cast<std::uint8_t>(crc & 0xFF)};
  for (std::uint8_t b : bytes) length += escapeInto(ch, b, out + length);
  return length;
}

void zSendEscapedByte(Channel& ch, std::uint8_t c) noexcept {
  link::transmit(ch, 0, escapeInto(ch, c, ch.link.txBuffer));
}

void zSendEscapedBlock(Channel& ch) noexcept {
  std::int32_t count = ch.link.txDataLen;
  if (count > kBufferSize / 2) {
    // Only a block larger than any this system sends needs more than one write.
    ch.zmodem.lastSent = 0;
    std::int32_t built = 0;
    for (std::int32_t i = 0; i < count && i < kBufferSize; ++i) {
      if (built > kBufferSize - 2) {
        link::transmit(ch, 0, built);
        built = 0;
      }
      built += escapeInto(ch, ch.link.packetBuffer[i], ch.link.txBuffer + built);
    }
    if (built > 0) link::transmit(ch, 0, built);
    return;
  }
  ch.zmodem.lastSent = 0;
  link::transmit(ch, 0, escapeRun(ch, ch.link.packetBuffer, count, ch.link.txBuffer));
}

namespace {

// Frame end, two check bytes escaped and XON: at most 7 bytes after the data.
constexpr std::int32_t kTrailerRoom = 7;

std::int32_t subpacketCount(const Channel& ch) {
  return ch.link.txDataLen > kBufferSize ? kBufferSize : ch.link.txDataLen;
}

// Frame end, check value over the data and it, and XON after ZCRCW, built at
// out + length; the new length.
std::int32_t appendTrailer(Channel& ch, std::int32_t count, std::uint8_t* out, std::int32_t length) {
  std::uint8_t end = static_cast<std::uint8_t>(ch.zmodem.frameEnd);
  std::uint16_t crc = link::crc16Run(0, ch.link.packetBuffer, count);
  crc = static_cast<std::uint16_t>(link::crc16Step(crc, end));
  out[length++] = kZdle;
  out[length++] = end;
  length += escapeInto(ch, static_cast<std::uint8_t>(crc >> 8), out + length);
  length += escapeInto(ch, static_cast<std::uint8_t>(crc & 0xFF), out + length);
  if (end == kZcrcw) out[length++] = kXon;
  return length;
}

}  // namespace

bool zSubpacketFits(const Channel& ch, std::int32_t lead) noexcept {
  return lead + 2 * subpacketCount(ch) + kTrailerRoom <= kBufferSize;
}

std::int32_t zBuildDataSubpacket(Channel& ch, std::int32_t lead) noexcept {
  std::int32_t count = subpacketCount(ch);
  ch.zmodem.lastSent = 0;
  std::int32_t length = lead + escapeRun(ch, ch.link.packetBuffer, count, ch.link.txBuffer + lead);
  return appendTrailer(ch, count, ch.link.txBuffer, length);
}

void zSendDataSubpacket(Channel& ch, std::int32_t lead) noexcept {
  if (zSubpacketFits(ch, lead)) {
    // Every subpacket this system sends (1024 data bytes, 2048 escaped at
    // most) fits with its trailer and a header before it, so it goes out in
    // one write: at full speed each write is a system call and a wake-up of
    // the far end.
    link::transmit(ch, 0, zBuildDataSubpacket(ch, lead));
    return;
  }
  if (lead > 0) link::transmit(ch, 0, lead);
  zSendEscapedBlock(ch);
  link::transmit(ch, 0, appendTrailer(ch, subpacketCount(ch), ch.link.txBuffer, 0));
}

std::uint32_t zHeaderPosition(const Channel& ch) noexcept {
  const std::uint8_t* h = ch.zmodem.zHeader;
  return static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
         static_cast<std::uint32_t>(h[2]) << 16 | static_cast<std::uint32_t>(h[3]) << 24;
}

void zSetHeaderPosition(Channel& ch, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) ch.zmodem.zHeader[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void sendHexHeaderAt(Channel& ch, int type, std::uint32_t position) noexcept {
  ch.zmodem.txHeaderType = static_cast<std::uint16_t>(type);
  zSetHeaderPosition(ch, position);
  zSendHexHeader(ch);
}

}  // namespace quillon::zmodem

namespace quillon {

void zSendAbort(Channel& ch) {
  for (int i = 0; i < 16; ++i) ch.link.txBuffer[i] = zmodem::kZdle;
  link::transmit(ch, 0, 16);
}

}  // namespace quillon
