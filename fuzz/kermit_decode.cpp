// The Kermit data-field decoder with prefixes chosen by the first bytes:
// control prefix, 8th-bit prefix (on or off), repeat prefix (on or off).
// The field is decoded in memory, through a span as small as a sequence
// needs and then as the receiver's: both give the same bytes, none past the
// span, and always some progress while the span is full.
#include <cstring>

#include "protocols/wire/kermit.h"

using namespace quillon;

namespace {

std::int32_t decodeAll(const kermit::KermitParams& p, const std::uint8_t* field, std::int32_t length, std::uint8_t* out,
                       std::int32_t outSize, std::int32_t room) {
  std::uint8_t span[1024];
  std::int32_t used = 0;
  std::int32_t total = 0;
  for (;;) {
    kermit::Decoded d = kermit::decodeField(p, field + used, length - used, span, room);
    if (d.bytes < 0 || d.bytes > room || d.fieldUsed < 0 || d.fieldUsed > length - used) __builtin_trap();
    if (total + d.bytes > outSize) __builtin_trap();
    std::memcpy(out + total, span, static_cast<std::size_t>(d.bytes));
    total += d.bytes;
    if (!d.full) return total;
    if (d.fieldUsed == 0) __builtin_trap();  // a full span must have taken something
    used += d.fieldUsed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  kermit::KermitParams p{};
  p.ctlPrefix = data[0];
  p.binPrefix = data[1] & 0x7F;
  p.useBinPrefix = data[1] >> 7;
  p.repeatPrefix = data[2] & 0x7F;
  p.useRepeat = (data[2] >> 7) == 0 ? 1 : 0;
  std::size_t n = size - 3;
  if (n > 1024) n = 1024;  // the longest field a long packet carries
  const std::int32_t length = static_cast<std::int32_t>(n);
  // A repeat count is at most 255, so no more than that many bytes per
  // field character.
  static std::uint8_t small[1024 * 255];
  static std::uint8_t large[1024 * 255];
  std::int32_t a = decodeAll(p, data + 3, length, small, sizeof small, kermit::kLongestSequence);
  std::int32_t b = decodeAll(p, data + 3, length, large, sizeof large, 1024);
  if (a != b || std::memcmp(small, large, static_cast<std::size_t>(a)) != 0) __builtin_trap();
  return 0;
}
