#include "protocols/zmodem/frames.h"

#include <array>
#include <cstring>

#include "platform/thread.h"
#include "protocols/routines.h"
#include "protocols/wire/check.h"
#include "transfer/link.h"

namespace quillon::zmodem {
namespace {

// XON and XOFF may stand anywhere in the stream: they are dropped.
constexpr link::ReadAhead kReadAhead{1200, true};

// The channel's escaping as the wire builders take it, and back.
Escaping escapingOf(const Channel& ch) { return {ch.zmodem.escapeControls != 0, ch.zmodem.lastSent}; }

// Escapes c into out (one or two bytes) and keeps lastSent; the count.
int escapeInto(Channel& ch, std::uint8_t c, std::uint8_t* out) {
  Escaping e = escapingOf(ch);
  int n = escape(e, &c, 1, out);
  ch.zmodem.lastSent = e.last;
  return n;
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
      std::memcpy(ch.zmodem.zHeader, s.header.data, sizeof s.header.data);
      ch.zmodem.rxHeaderType = s.header.type;
      ch.zmodem.rxCrc32 = s.crc32;
      return s.header.type;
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
                                        kMaxSubpacket);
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

void zSendHexHeader(Channel& ch, const Header& header) noexcept {
  link::transmit(ch, link::head(ch.link.txBuffer, buildHexHeader(header, ch.link.txBuffer)));
}

void zSendBinHeader(Channel& ch, const Header& header) noexcept {
  // Built whole and handed over in one write: at full speed every write is a
  // system call and a wake-up of the far end.
  link::transmit(ch, link::head(ch.link.txBuffer, zBuildBinHeader(ch, header, ch.link.txBuffer)));
}

std::int32_t zBuildBinHeader(Channel& ch, const Header& header, std::uint8_t* out) noexcept {
  Escaping e = escapingOf(ch);
  std::int32_t n = buildBinHeader(e, header, out);
  ch.zmodem.lastSent = e.last;
  return n;
}

void sendHexHeaderAt(Channel& ch, int type, std::uint32_t position) noexcept {
  zSendHexHeader(ch, headerAt(type, position));
}

void zSendEscapedByte(Channel& ch, std::uint8_t c) noexcept {
  link::transmit(ch, link::head(ch.link.txBuffer, escapeInto(ch, c, ch.link.txBuffer)));
}

void zSendEscapedBlock(Channel& ch, const std::uint8_t* data, std::int32_t count) noexcept {
  if (count > kBufferSize / 2) {
    // Only a block larger than any this system sends needs more than one write.
    ch.zmodem.lastSent = 0;
    std::int32_t built = 0;
    for (std::int32_t i = 0; i < count && i < kBufferSize; ++i) {
      if (built > kBufferSize - 2) {
        link::transmit(ch, link::head(ch.link.txBuffer, built));
        built = 0;
      }
      built += escapeInto(ch, data[i], ch.link.txBuffer + built);
    }
    if (built > 0) link::transmit(ch, link::head(ch.link.txBuffer, built));
    return;
  }
  Escaping e{ch.zmodem.escapeControls != 0, 0};
  std::int32_t n = escape(e, data, count, ch.link.txBuffer);
  ch.zmodem.lastSent = e.last;
  link::transmit(ch, link::head(ch.link.txBuffer, n));
}

namespace {

std::int32_t boundedCount(std::int32_t count) { return count > kBufferSize ? kBufferSize : count; }

// Frame end, check value over the data and it, and XON after ZCRCW, built at
// out + length; the new length.
std::int32_t appendTrailer(Channel& ch, const Subpacket& sub, std::uint8_t* out, std::int32_t length) {
  std::uint8_t end = sub.frameEnd;
  std::uint16_t crc = wire::crc16Run(0, sub.data, boundedCount(sub.count));
  crc = static_cast<std::uint16_t>(wire::crc16Step(crc, end));
  out[length++] = kZdle;
  out[length++] = end;
  length += escapeInto(ch, static_cast<std::uint8_t>(crc >> 8), out + length);
  length += escapeInto(ch, static_cast<std::uint8_t>(crc & 0xFF), out + length);
  if (end == kZcrcw) out[length++] = kXon;
  return length;
}

}  // namespace

bool zSubpacketFits(std::int32_t count, std::int32_t lead) noexcept {
  return lead + 2 * boundedCount(count) + kTrailerRoom <= kBufferSize;
}

std::int32_t zBuildDataSubpacket(Channel& ch, const Subpacket& sub, std::int32_t lead) noexcept {
  Escaping e = escapingOf(ch);
  std::int32_t length = buildSubpacket(e, sub.data, boundedCount(sub.count), sub.frameEnd, ch.link.txBuffer + lead);
  ch.zmodem.lastSent = e.last;
  return lead + length;
}

void zSendDataSubpacket(Channel& ch, const Subpacket& sub, std::int32_t lead) noexcept {
  if (zSubpacketFits(sub.count, lead)) {
    // Every subpacket this system sends (1024 data bytes, 2048 escaped at
    // most) fits with its trailer and a header before it, so it goes out in
    // one write: at full speed each write is a system call and a wake-up of
    // the far end.
    link::transmit(ch, link::head(ch.link.txBuffer, zBuildDataSubpacket(ch, sub, lead)));
    return;
  }
  if (lead > 0) link::transmit(ch, link::head(ch.link.txBuffer, lead));
  zSendEscapedBlock(ch, sub.data, sub.count);
  link::transmit(ch, link::head(ch.link.txBuffer, appendTrailer(ch, sub, ch.link.txBuffer, 0)));
}

std::uint32_t zHeaderPosition(const Channel& ch) noexcept {
  Header h;
  std::memcpy(h.data, ch.zmodem.zHeader, 4);
  return h.position();
}

}  // namespace quillon::zmodem

namespace quillon {

void zSendAbort(Channel& ch) {
  static constexpr std::uint8_t kAbort[16] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                              0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18};
  static_assert(zmodem::kZdle == 0x18);
  link::transmit(ch, kAbort);
}

}  // namespace quillon
