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
constexpr int kCancelRun = 5;  // CAN in a row that cancel, as the published protocol counts
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr bool isFlowControl(std::uint8_t b) { return b == 0x11 || b == 0x13 || b == 0x91 || b == 0x93; }

constexpr std::array<bool, 256> kFlowControl = [] {
  std::array<bool, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = isFlowControl(static_cast<std::uint8_t>(b));
  return t;
}();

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
std::uint16_t headerCrc(Channel& ch, std::uint8_t type) {
  ch.link.crc = 0;
  link::crc16Update(ch, type);
  for (std::uint8_t b : ch.zmodem.zHeader) link::crc16Update(ch, b);
  return static_cast<std::uint16_t>(ch.link.crc & 0xFFFF);
}

int failHeader(Channel& ch) {
  ch.zmodem.rxHeaderType = -1;
  return kBad;
}

// Puts back the byte zReadByte has just returned (it stands right before
// rxPos in the read-ahead), so that the next header's hunt starts at it: a
// header cut short by a purge is followed straight by the next one, whose
// lead-in must not be lost with it.
void unread(Channel& ch, int c) {
  if (c >= 0 && ch.link.rxPos > 0) --ch.link.rxPos;
}

constexpr bool isLineEnd(int c) { return (c & 0x7F) == 0x0D || (c & 0x7F) == 0x0A; }

// A CAN where a header should begin. Five in a row, counted across calls
// and together with the four a subpacket's cancel has just taken, are the
// peer's cancel; the rest of a run already at hand is taken at once.
int readCancelRun(Channel& ch) {
  LinkBuffers& l = ch.link;
  int run = ch.zmodem.cancelRun + 1;
  while (run < kCancelRun && zInputWaiting(ch) && l.rxChunk[l.rxPos] == kZdle) {
    l.rxScratch[0] = l.rxChunk[l.rxPos++];
    ++run;
  }
  if (run < kCancelRun) {
    ch.zmodem.cancelRun = static_cast<std::uint8_t>(run);
    return failHeader(ch);
  }
  ch.zmodem.cancelRun = 0;
  ch.zmodem.rxHeaderType = kZcan;
  return kZcan;
}

int readHexHeader(Channel& ch) {
  int type = zReadHexPair(ch);
  if (type < 0) return failHeader(ch);
  for (std::uint8_t& b : ch.zmodem.zHeader) {
    int v = zReadHexPair(ch);
    if (v < 0) return failHeader(ch);
    b = static_cast<std::uint8_t>(v);
  }
  int high = zReadHexPair(ch);
  if (high < 0) return failHeader(ch);
  int low = zReadHexPair(ch);
  if (low < 0) return failHeader(ch);
  std::uint8_t typeByte = static_cast<std::uint8_t>(type);
  std::uint16_t received = static_cast<std::uint16_t>(((high & 0xFF) << 8) | (low & 0xFF));
  if (headerCrc(ch, typeByte) != received) return failHeader(ch);
  // The header's CR and LF (XON is dropped by the byte reader). Only they
  // are taken: when a purge has cut them off, what follows is the next
  // header, and its lead-in must stay.
  for (int i = 0; i < 2; ++i) {
    int c = zReadByte(ch);
    if (!isLineEnd(c)) {
      unread(ch, c);
      break;
    }
  }
  ch.zmodem.rxHeaderType = typeByte;
  return typeByte;
}

int readBinHeader(Channel& ch) {
  int bytes[7];
  for (int& b : bytes) {
    b = zReadEscaped(ch);
    if (b < 0 || b > 0xFF) return failHeader(ch);
  }
  std::uint8_t type = static_cast<std::uint8_t>(bytes[0]);
  for (int i = 0; i < 4; ++i) ch.zmodem.zHeader[i] = static_cast<std::uint8_t>(bytes[1 + i]);
  std::uint16_t received = static_cast<std::uint16_t>((bytes[5] << 8) | bytes[6]);
  if (headerCrc(ch, type) != received) return failHeader(ch);
  ch.zmodem.rxHeaderType = type;
  return type;
}

}  // namespace

int zReadByte(Channel& ch) noexcept {
  std::int32_t b = link::readAheadByte(ch, kReadAhead);
  return b == link::kNoByte ? kTimeout : b;
}

bool zInputWaiting(Channel& ch) noexcept { return link::readAheadWaiting(ch, kReadAhead); }

int zReadHexPair(Channel& ch) noexcept {
  // Anything but a lowercase hex digit fails the pair and stays unread, so
  // that a header cut short does not swallow the lead-in of the next one.
  auto digit = [](int c) { return c >= '0' && c <= '9' ? c - 0x30 : c >= 'a' && c <= 'f' ? c - 0x57 : -1; };
  int first = zReadByte(ch);
  int high = digit(first);
  if (high < 0) {
    unread(ch, first);
    return kBad;
  }
  int second = zReadByte(ch);
  int low = digit(second);
  if (low < 0) {
    unread(ch, second);
    return kBad;
  }
  return high * 16 + low;
}

int zReadEscaped(Channel& ch) noexcept {
  int c = zReadByte(ch);
  if (c == kTimeout || c != kZdle) return c;
  c = zReadByte(ch);
  if (c == kTimeout) return c;
  if (c == kZdle) {
    c = zReadByte(ch);
    if (c == kTimeout) return c;
    if (c == kZdle) {
      c = zReadByte(ch);
      if (c == kTimeout) return c;
      if (c == kZdle) {
        // Four of the five CAN of a peer's cancel: a fifth where the next
        // header should begin completes it.
        ch.zmodem.cancelRun = 4;
        return kGotCancel;
      }
    }
  }
  switch (c) {
    case 'h': case 'i': case 'j': case 'k':
      return kGotFrameEnd + c;
    case 'l':
      return 0x7F;
    case 'm':
      return 0xFF;
    default:
      break;
  }
  if ((c & 0x60) == 0x40) return c ^ 0x40;
  return kBad;
}

int zReadHeader(Channel& ch) noexcept {
  int c = zReadByte(ch);
  if (c == kZdle) return readCancelRun(ch);
  ch.zmodem.cancelRun = 0;
  if (c != '*' && c != 'r') return failHeader(ch);
  if (c == 'r') {
    // The start string "rz\r" ahead of a sender's first header.
    zReadByte(ch);
    zReadByte(ch);
    c = zReadByte(ch);
    if (c != '*') {
      unread(ch, c);
      return failHeader(ch);
    }
  }
  // Any number of '*' may lead in: when a purge has cut a header short
  // after its first '*', the next header's first '*' ends up behind it.
  do {
    c = zReadByte(ch);
  } while (c == '*');
  if (c != kZdle) {
    unread(ch, c);
    return failHeader(ch);
  }
  c = zReadByte(ch);
  if (c == 'B') return readHexHeader(ch);
  if (c == 'A') return readBinHeader(ch);
  if (c == 'C') {
    zReadEscaped(ch);  // 32-bit check values are refused
  } else {
    unread(ch, c);
  }
  return failHeader(ch);
}

int zReadDataSubpacket(Channel& ch) noexcept {
  LinkBuffers& l = ch.link;
  l.rxDataLen = 0;
  l.crc = 0;
  for (;;) {
    if (ch.xfer.cancelRequested.load() || link::stopRequested(ch)) return kBad;
    // Plain bytes and ordinary escapes are decoded straight from the
    // read-ahead and the check value taken over the run at once; frame ends,
    // cancels, flow control and refills go the byte reader's way.
    if (l.rxPos < l.rxLen) {
      // Held in locals: a store into packetBuffer could otherwise alias
      // them and force a reload per byte.
      const std::uint8_t* in = l.rxChunk;
      std::uint8_t* out = l.packetBuffer;
      const std::int32_t end = l.rxLen;
      std::int32_t pos = l.rxPos;
      std::int32_t len = l.rxDataLen;
      const std::int32_t first = len;
      // The check value is not taken byte by byte here: its chain of table
      // lookups would set the pace; over the decoded run it goes four bytes
      // at a time. (A loop without branches is slower still: the next
      // position would wait on each byte's load.)
      while (pos < end && len < kBufferSize) {
        std::uint8_t b = in[pos];
        if (b == kZdle) {
          if (pos + 1 >= end || (in[pos + 1] & 0x60) != 0x40) break;
          b = static_cast<std::uint8_t>(in[pos + 1] ^ 0x40);
          pos += 2;
        } else if (kFlowControl[b]) {
          break;
        } else {
          ++pos;
        }
        out[len++] = b;
      }
      if (len > first) {
        l.crc = link::crc16Run(static_cast<std::uint16_t>(l.crc), out + first, len - first);
        l.rxScratch[0] = in[pos - 1];
        l.rxPos = pos;
        l.rxDataLen = len;
        continue;
      }
    }
    int c = zReadEscaped(ch);
    if (c >= 0 && c <= 0xFF) {
      // Longer than the buffer: damaged, and nothing is stored past it.
      if (l.rxDataLen >= kBufferSize) return kBad;
      l.packetBuffer[l.rxDataLen++] = static_cast<std::uint8_t>(c);
      link::crc16Update(ch, static_cast<std::uint8_t>(c));
      continue;
    }
    if (c >= kGotCrce && c <= kGotCrcw) {
      link::crc16Update(ch, static_cast<std::uint8_t>(c - kGotFrameEnd));
      std::uint16_t expected = static_cast<std::uint16_t>(l.crc & 0xFFFF);
      int high = zReadEscaped(ch);
      if (high < 0 || high > 0xFF) return high == kTimeout ? kTimeout : kBad;
      int low = zReadEscaped(ch);
      if (low < 0 || low > 0xFF) return low == kTimeout ? kTimeout : kBad;
      return ((high << 8) | low) == expected ? c : kBad;
    }
    if (c == kGotCancel) return kSubpacketCancel;
    if (c == kTimeout) return kTimeout;
    return kBad;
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

void zSendDataSubpacket(Channel& ch, std::int32_t lead) noexcept {
  std::int32_t count = ch.link.txDataLen;
  if (count > kBufferSize) count = kBufferSize;
  std::uint8_t end = static_cast<std::uint8_t>(ch.zmodem.frameEnd);
  ch.link.crc = link::crc16Run(0, ch.link.packetBuffer, count);
  link::crc16Update(ch, end);
  std::uint16_t crc = static_cast<std::uint16_t>(ch.link.crc & 0xFFFF);
  std::uint8_t* out = ch.link.txBuffer;
  std::int32_t length = lead;
  // Frame end, two check bytes escaped and XON: at most 7 bytes after the data.
  constexpr std::int32_t kTrailerRoom = 7;
  if (lead + 2 * count + kTrailerRoom > kBufferSize) {
    if (lead > 0) link::transmit(ch, 0, lead);
    zSendEscapedBlock(ch);
    length = 0;
  } else {
    // Every subpacket this system sends (1024 data bytes, 2048 escaped at
    // most) fits with its trailer and a header before it, so it goes out in
    // one write: at full speed each write is a system call and a wake-up of
    // the far end.
    ch.zmodem.lastSent = 0;
    length += escapeRun(ch, ch.link.packetBuffer, count, out + lead);
  }
  out[length++] = kZdle;
  out[length++] = end;
  length += escapeInto(ch, static_cast<std::uint8_t>(crc >> 8), out + length);
  length += escapeInto(ch, static_cast<std::uint8_t>(crc & 0xFF), out + length);
  if (end == kZcrcw) out[length++] = kXon;
  link::transmit(ch, 0, length);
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
