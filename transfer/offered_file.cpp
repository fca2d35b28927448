/*
 * Builds the name and facts announced for a file, and takes apart those a peer offers. Both
 * directions use a decimal size followed by a space and an octal time. parseOffer fills the name
 * buffer that acceptReceivedName can then judge, while announceFile resets the channel's progress
 * for a file.
 */
#include "transfer/offered_file.h"

#include <cstring>

#include "transfer/link.h"
#include "transfer/session.h"

namespace quillon::transfer {

// No NUL is written: the caller ends the name from the returned count.
std::int32_t announcedName(const char* entry, std::uint8_t* out) noexcept {
  std::int32_t n = 0;
  for (const char* p = entry; *p; ++p) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
    out[n++] = static_cast<std::uint8_t>(c);
  }
  return n;
}

namespace {

// Octal digits of a positive value; their count.
std::int32_t formatOctal(std::uint8_t* out, std::uint64_t value) {
  // 64 bits at three to a digit need at most 22 digits.
  std::uint8_t digits[22];
  std::int32_t n = 0;
  do {
    digits[n++] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  } while (value != 0);
  for (std::int32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

}  // namespace

std::int32_t announcedFacts(std::int32_t size, std::int64_t modified, std::int32_t mode, std::uint8_t* out) noexcept {
  std::int32_t n = link::formatDecimal(reinterpret_cast<char*>(out), size);
  // The facts are told apart by position, so without a time the mode is left out too.
  if (modified <= 0) return n;
  out[n++] = ' ';
  n += formatOctal(out + n, static_cast<std::uint64_t>(modified));
  if (mode < 0) return n;
  out[n++] = ' ';
  n += formatOctal(out + n, static_cast<std::uint32_t>(mode));
  return n;
}

std::int64_t modifiedAfterSize(const std::uint8_t* text, std::int32_t length) noexcept {
  // 2^63 needs 21 octal digits: more cannot be a time.
  constexpr std::int32_t kMostDigits = 20;
  if (length < 2 || text[0] != ' ') return 0;
  std::int64_t value = 0;
  std::int32_t digits = 0;
  for (std::int32_t i = 1; i < length; ++i) {
    std::uint8_t c = text[i];
    if (c == ' ' || c == 0 || c == 0x1A) break;
    // Any other character, or a 21st digit, voids the whole time rather than yielding part of it.
    if (c < '0' || c > '7' || ++digits > kMostDigits) return 0;
    value = value * 8 + (c - '0');
  }
  return value;
}

Offer parseOffer(const std::uint8_t* field, std::int32_t length, char* name, std::size_t capacity) noexcept {
  Offer offer{true, 0, 0};
  std::size_t used = 0;
  std::int32_t i = 0;
  for (; i < length && field[i] != 0; ++i) {
    std::uint8_t c = field[i];
    // Separators vanish instead of splitting the name: "a/b" becomes "ab".
    if (c == ':' || c == '\\' || c == '/') continue;
    if (used + 1 < capacity) {
      name[used++] = static_cast<char>(c);
    } else {
      // The scan goes on past a full buffer, since the size stands behind the name's NUL.
      offer.nameFits = false;
    }
  }
  name[used] = '\0';
  std::int64_t size = 0;
  for (++i; i < length && field[i] != 0 && field[i] != ' '; ++i) {
    std::uint8_t c = field[i];
    if (c < '0' || c > '9') continue;
    size = size * 10 + (c - '0');
    // Clamping after each digit keeps a long run of digits from overflowing the 64-bit value.
    if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
  }
  offer.size = static_cast<std::int32_t>(size);
  if (i < length) offer.modified = modifiedAfterSize(field + i, length - i);
  return offer;
}

bool acceptReceivedName(Channel& ch, const char* name, bool nameFits) noexcept {
  // Called ahead of the test so that the path is built even for a name that is refused.
  bool pathFits = buildPath(ch, name);
  return nameFits && isSafeReceivedName(name) && pathFits;
}

void announceFile(Channel& ch, const char* name, std::int32_t size) noexcept {
  ch.progress.currentFileName.set(name);
  ch.progress.fileSize = size;
  ch.progress.currentFileSize.store(size);
  ch.progress.currentBytes.store(0);
}

}  // namespace quillon::transfer
