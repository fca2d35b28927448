// The Send-Init fields and the rules by which both sides agree.
#include "protocols/wire/kermit.h"

namespace quillon::kermit {
namespace {

// A normal packet's LEN is a printable character: at most 94.
constexpr std::int32_t kNormalMax = 94;

constexpr KermitParams kDefaults{
    .maxLen = 80,
    .timeout = 5,
    .padCount = 0,
    .padChar = 0x00,
    .eolChar = 13,
    .ctlPrefix = '#',
    .binPrefix = '&',
    .useBinPrefix = 0,
    .repeatPrefix = '~',
    .useRepeat = 0,
};

bool isRepeatCharacter(std::uint8_t c) { return (c >= 0x21 && c <= 0x3E) || (c >= 0x60 && c <= 0x7E); }

}  // namespace

void setDefaults(KermitParams& p) noexcept {
  std::int32_t useBin = p.useBinPrefix;
  std::int32_t useRepeat = p.useRepeat;
  p = kDefaults;
  p.useBinPrefix = useBin;
  p.useRepeat = useRepeat;
}

std::int32_t buildSendInit(const KermitParams& p, bool thirteen, std::int32_t longMax, std::uint8_t* out) noexcept {
  std::uint8_t* f = out;
  f[0] = tochar(p.maxLen);
  f[1] = tochar(p.timeout);
  f[2] = tochar(p.padCount);
  f[3] = ctl(p.padChar);
  f[4] = tochar(p.eolChar);
  f[5] = p.ctlPrefix;
  f[6] = p.binPrefix;
  f[7] = '1';
  f[8] = p.repeatPrefix;
  f[9] = ' ';
  if (!thirteen) return 10;
  f[10] = ' ';
  f[11] = tochar(longMax / 95);
  f[12] = tochar(longMax % 95);
  return 13;
}

void parseSendInit(KermitParams& p, const std::uint8_t* f, std::int32_t fields) noexcept {
  // A field the peer left out keeps its default.
  p.maxLen = fields > 0 ? unchar(f[0]) : kDefaults.maxLen;
  if (p.maxLen > kNormalMax) p.maxLen = kNormalMax;
  p.timeout = fields > 1 ? unchar(f[1]) : kDefaults.timeout;
  p.padCount = fields > 2 ? unchar(f[2]) : kDefaults.padCount;
  p.padChar = fields > 3 ? ctl(f[3]) : kDefaults.padChar;
  p.eolChar = fields > 4 ? static_cast<std::uint8_t>(unchar(f[4])) : kDefaults.eolChar;
  p.ctlPrefix = fields > 5 ? f[5] : kDefaults.ctlPrefix;
  if (fields > 6) {
    p.binPrefix = f[6];
    p.useBinPrefix = 1;
  } else {
    p.useBinPrefix = 0;
  }
  if (fields > 8) {
    p.repeatPrefix = f[8];
    p.useRepeat = 1;
  } else {
    p.useRepeat = 0;
  }
}

void negotiate(KermitParams& p) noexcept {
  if (p.useBinPrefix && (p.binPrefix == 'Y' || p.binPrefix == '&')) {
    p.binPrefix = '&';
  } else {
    p.binPrefix = ' ';
    p.useBinPrefix = 0;
  }
  if (!(p.useRepeat && isRepeatCharacter(p.repeatPrefix))) {
    p.repeatPrefix = ' ';
    p.useRepeat = 0;
  }
}

std::int32_t plainFieldLimit(const KermitParams& p) noexcept {
  std::int32_t room = p.maxLen - 4;
  return room > 0 && room < kMaxPlainField ? room : kMaxPlainField;
}

}  // namespace quillon::kermit
