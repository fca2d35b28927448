#include "protocols/zmodem/frame_scan.h"

#include <array>
#include <cstring>

#include "transfer/link.h"

namespace quillon::zmodem {
namespace {

constexpr std::array<bool, 256> kFlowControl = [] {
  std::array<bool, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = link::isFlowControl(static_cast<std::uint8_t>(b));
  return t;
}();

constexpr bool isLineEnd(std::uint8_t c) { return (c & 0x7F) == 0x0D || (c & 0x7F) == 0x0A; }

constexpr int hexDigit(std::uint8_t c) { return c >= '0' && c <= '9' ? c - 0x30 : c >= 'a' && c <= 'f' ? c - 0x57 : -1; }

// What one byte of an escaped stream makes, besides a plain byte (0..255).
constexpr int kFrameEnd = 0x100;  // plus the frame-end character
constexpr int kCancel = 0x200;    // four CAN in a row
constexpr int kBadEscape = 0x300;
constexpr int kPending = -1;  // an escape under way

// Takes one byte (not XON or XOFF) of an escaped stream; zdles counts the
// ZDLE of the escape under way. Up to three ZDLE after the first are
// swallowed (a cancel that did not come to four), the fourth in a row is
// the cancel.
int unescape(std::uint8_t& zdles, std::uint8_t b) {
  if (zdles == 0) {
    if (b != kZdle) return b;
    zdles = 1;
    return kPending;
  }
  if (b == kZdle) {
    if (++zdles < 4) return kPending;
    zdles = 0;
    return kCancel;
  }
  zdles = 0;
  switch (b) {
    case 'h': case 'i': case 'j': case 'k':
      return kFrameEnd + b;
    case 'l':
      return 0x7F;
    case 'm':
      return 0xFF;
    default:
      break;
  }
  if ((b & 0x60) == 0x40) return b ^ 0x40;
  return kBadEscape;
}

// CRC-32, four bytes at a time: after[k] is the table of a byte followed by
// k zero bytes, so the four lookups of a word run side by side.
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

constinit const std::array<std::array<std::uint32_t, 256>, 4> kCrc32 = makeCrc32Tables();

inline std::uint32_t crc32Step(std::uint32_t reg, std::uint8_t b) { return kCrc32[0][(reg ^ b) & 0xFF] ^ (reg >> 8); }

// The register (from all ones) carried on over count bytes.
std::uint32_t crc32Run(std::uint32_t reg, const std::uint8_t* data, std::int32_t count) {
  std::int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    reg ^= static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
           static_cast<std::uint32_t>(data[i + 2]) << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24;
    reg = kCrc32[3][reg & 0xFF] ^ kCrc32[2][(reg >> 8) & 0xFF] ^ kCrc32[1][(reg >> 16) & 0xFF] ^ kCrc32[0][reg >> 24];
  }
  for (; i < count; ++i) reg = crc32Step(reg, data[i]);
  return reg;
}

std::uint32_t littleEndian(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The type byte, four data bytes and the check value over them: two bytes
// high first, or four low first.
bool checkMatches(const std::uint8_t* raw, bool wide) {
  if (wide) return crc32(raw, 5) == littleEndian(raw + 5);
  return link::crc16(raw, 5) == static_cast<std::uint16_t>((raw[5] << 8) | raw[6]);
}

enum HeaderPhase : std::uint8_t {
  kIdle,        // nothing begun
  kCans,        // a run of CAN
  kLeadIn,      // the two bytes after the 'r' of "rz\r"
  kLeadInStar,  // the '*' after them
  kStars,       // any number of '*', then ZDLE
  kFormat,      // 'B' hex, 'A' binary, 'C' binary with a 32-bit check value
  kHex,         // fourteen lowercase hex digits
  kLineEnd,     // up to two of CR and LF
  kBinary,      // seven escaped bytes
  kBinary32,    // nine escaped bytes
};

enum SubpacketPhase : std::uint8_t { kData, kCheck };

}  // namespace

HeaderScan scanHeader(HeaderScanner& s, const std::uint8_t* bytes, std::int32_t length, bool lineSilent) noexcept {
  std::int32_t pos = 0;
  auto done = [&s](HeaderFound found, std::int32_t used) {
    s.phase = kIdle;
    return HeaderScan{found, used, false};
  };
  auto header = [&](std::int32_t used) {
    s.crc32 = s.phase == kBinary32;
    s.type = s.raw[0];
    std::memcpy(s.data, s.raw + 1, 4);
    return done(HeaderFound::header, used);
  };
  for (;;) {
    if (pos == length) {
      if (!lineSilent) return {HeaderFound::needMore, length, s.phase != kCans};
      // The line stayed silent for one wait here.
      lineSilent = false;
      switch (s.phase) {
        case kIdle:
          s.cancelRun = 0;
          return done(HeaderFound::bad, pos);
        case kLeadIn:
          if (++s.count == 2) s.phase = kLeadInStar;
          continue;
        case kLineEnd:
          return header(pos);
        default:
          return done(HeaderFound::bad, pos);
      }
    }
    const std::uint8_t b = bytes[pos];
    if (kFlowControl[b]) {
      ++pos;
      continue;
    }
    switch (s.phase) {
      case kIdle:
        ++pos;
        if (b == kZdle) {
          if (++s.cancelRun < kCancelRun) {
            s.phase = kCans;
            continue;
          }
          s.cancelRun = 0;
          return done(HeaderFound::cancel, pos);
        }
        s.cancelRun = 0;
        if (b == '*') {
          s.phase = kStars;
        } else if (b == 'r') {
          s.phase = kLeadIn;
          s.count = 0;
        } else {
          return done(HeaderFound::bad, pos);
        }
        continue;
      case kCans:
        // A byte that ends the run short of five starts the next call.
        if (b != kZdle) return done(HeaderFound::bad, pos);
        ++pos;
        if (++s.cancelRun == kCancelRun) {
          s.cancelRun = 0;
          return done(HeaderFound::cancel, pos);
        }
        continue;
      case kLeadIn:
        ++pos;
        if (++s.count == 2) s.phase = kLeadInStar;
        continue;
      case kLeadInStar:
      case kStars:
        // Any number of '*' may lead in: when a purge has cut a header short
        // after its first '*', the next header's first '*' ends up behind it.
        if (b == '*') {
          s.phase = kStars;
        } else if (b == kZdle && s.phase == kStars) {
          s.phase = kFormat;
        } else {
          return done(HeaderFound::bad, pos);
        }
        ++pos;
        continue;
      case kFormat:
        if (b == 'B') {
          s.phase = kHex;
        } else if (b == 'A') {
          s.phase = kBinary;
        } else if (b == 'C') {
          s.phase = kBinary32;
        } else {
          return done(HeaderFound::bad, pos);
        }
        s.count = 0;
        s.zdles = 0;
        ++pos;
        continue;
      case kHex: {
        // Anything but a lowercase hex digit breaks the header off and
        // stays, so that it cannot swallow the lead-in of the next one.
        int d = hexDigit(b);
        if (d < 0) return done(HeaderFound::bad, pos);
        ++pos;
        std::uint8_t& r = s.raw[s.count / 2];
        r = s.count % 2 == 0 ? static_cast<std::uint8_t>(d << 4) : static_cast<std::uint8_t>(r | d);
        if (++s.count < 14) continue;
        if (!checkMatches(s.raw, false)) return done(HeaderFound::bad, pos);
        s.phase = kLineEnd;
        s.count = 0;
        continue;
      }
      case kLineEnd:
        // Only CR and LF are taken: when a purge has cut them off, what
        // follows is the next header, and its lead-in must stay.
        if (!isLineEnd(b)) return header(pos);
        ++pos;
        if (++s.count == 2) return header(pos);
        continue;
      case kBinary:
      case kBinary32: {
        ++pos;
        int v = unescape(s.zdles, b);
        if (v == kPending) continue;
        if (v == kCancel) s.cancelRun = kSubpacketCancelRun;
        if (v > 0xFF) return done(HeaderFound::bad, pos);
        s.raw[s.count] = static_cast<std::uint8_t>(v);
        const bool wide = s.phase == kBinary32;
        if (++s.count < (wide ? 9 : 7)) continue;
        if (!checkMatches(s.raw, wide)) return done(HeaderFound::bad, pos);
        return header(pos);
      }
      default:
        return done(HeaderFound::bad, pos);
    }
  }
}

SubpacketScan scanSubpacket(SubpacketScanner& s, const std::uint8_t* bytes, std::int32_t length, std::uint8_t* out,
                            std::int32_t capacity) noexcept {
  // Held in locals: a store into out could otherwise alias them and force a
  // reload per byte.
  const std::uint8_t* in = bytes;
  const std::int32_t end = length;
  const bool wide = s.crc32;
  std::int32_t pos = 0;
  std::int32_t len = s.length;
  // A CRC-32 register starts from all ones: kept inverted, zero starts both.
  std::uint32_t crc = wide ? ~s.crc : s.crc;
  SubpacketFound found = SubpacketFound::needMore;
  for (;;) {
    if (s.phase == kData && s.zdles == 0) {
      // Plain bytes and ordinary escapes are decoded in one run and the
      // check value taken over the run at once; frame ends, cancels and flow
      // control go the byte-wise way below. The check value is not taken
      // byte by byte here: its chain of table lookups would set the pace;
      // over the decoded run it goes four bytes at a time. (A loop without
      // branches is slower still: the next position would wait on each
      // byte's load.)
      const std::int32_t first = len;
      while (pos < end && len < capacity) {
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
        crc = wide ? crc32Run(crc, out + first, len - first)
                   : link::crc16Run(static_cast<std::uint16_t>(crc), out + first, len - first);
      }
    }
    if (pos == end) break;
    const std::uint8_t b = in[pos++];
    if (kFlowControl[b]) continue;
    int v = unescape(s.zdles, b);
    if (v == kPending) continue;
    if (s.phase == kData) {
      if (v <= 0xFF || (v > kFrameEnd && v < kCancel)) {
        const bool frameEnd = v > 0xFF;
        // Longer than the output: damaged, and nothing is stored past it.
        if (!frameEnd && len >= capacity) {
          found = SubpacketFound::bad;
          break;
        }
        const std::uint8_t c = static_cast<std::uint8_t>(frameEnd ? v - kFrameEnd : v);
        crc = wide ? crc32Step(crc, c) : static_cast<std::uint16_t>(link::crc16Step(crc, c));
        if (frameEnd) {
          s.frameEnd = c;
          s.phase = kCheck;
        } else {
          out[len++] = c;
        }
        continue;
      }
      if (v == kCancel) s.cancelRun = kSubpacketCancelRun;
      found = v == kCancel ? SubpacketFound::cancel : SubpacketFound::bad;
      break;
    }
    if (v > 0xFF) {
      // A cancel in place of the check value still counts towards the five.
      if (v == kCancel) s.cancelRun = kSubpacketCancelRun;
      found = SubpacketFound::bad;
      break;
    }
    // CRC-16 comes high byte first, CRC-32 low byte first.
    if (wide) {
      s.check |= static_cast<std::uint32_t>(v) << (8 * s.checkCount);
    } else {
      s.check = s.check << 8 | static_cast<std::uint32_t>(v);
    }
    if (++s.checkCount < (wide ? 4 : 2)) continue;
    found = s.check == (wide ? ~crc : crc) ? SubpacketFound::end : SubpacketFound::bad;
    break;
  }
  s.length = len;
  s.crc = wide ? ~crc : crc;
  return {found, pos};
}

bool holdsFrameEnd(const std::uint8_t* data, std::int32_t count) noexcept {
  // The register is zero right after the check bytes of the data before
  // them, the frame end included; the frame end stands two bytes back.
  std::uint32_t crc = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    crc = link::crc16Step(crc, data[i]) & 0xFFFF;
    if (crc == 0 && i >= 3 && (data[i - 2] == kZcrcg || data[i - 2] == kZcrcq)) return true;
  }
  return false;
}

std::uint32_t crc32(const std::uint8_t* data, std::int32_t count) noexcept {
  return ~crc32Run(0xFFFFFFFFu, data, count);
}

}  // namespace quillon::zmodem
