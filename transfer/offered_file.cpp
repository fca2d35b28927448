/*
 * Turns a list entry into header name bytes and header bytes back into a name and size, then vets
 * the name and publishes the current file's progress.
 */
#include "transfer/offered_file.h"

#include <cstring>

#include "transfer/session.h"

namespace quillon::transfer {

// One byte out per byte in, so out needs room for strlen(entry) bytes.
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

Offer parseOffer(const std::uint8_t* field, std::int32_t length, char* name, std::size_t capacity) noexcept {
  Offer offer{true, 0};
  std::size_t used = 0;
  std::int32_t i = 0;
  for (; i < length && field[i] != 0; ++i) {
    std::uint8_t c = field[i];
    if (c == ':' || c == '\\' || c == '/') continue;
    // Keeps one byte for the NUL: with capacity 4, "abcd" is stored as "abc" and nameFits turns
    // false.
    if (used + 1 < capacity) {
      name[used++] = static_cast<char>(c);
    } else {
      offer.nameFits = false;
    }
  }
  name[used] = '\0';
  std::int64_t size = 0;
  // Steps over the NUL; without one, i is already past length and size stays 0.
  for (++i; i < length && field[i] != 0 && field[i] != ' '; ++i) {
    std::uint8_t c = field[i];
    if (c < '0' || c > '9') continue;
    size = size * 10 + (c - '0');
    // Clamping at each digit keeps the 64-bit product from overflowing, however many digits come.
    if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
  }
  offer.size = static_cast<std::int32_t>(size);
  return offer;
}

bool acceptReceivedName(Channel& ch, const char* name, bool nameFits) noexcept {
  // Called before the && chain, which could skip it and leave pathScratch holding an earlier path.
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
