/*
 * Bounded copies into fixed char arrays: text too long for its array is cut, and the result ends
 * with a NUL.
 */
#include "channel/text.h"

namespace quillon {

bool copyText(char* dst, std::size_t capacity, const char* src) noexcept {
  std::size_t length = std::strlen(src);
  bool fits = length < capacity;
  if (!fits) length = capacity - 1;
  std::memcpy(dst, src, length);
  dst[length] = '\0';
  return fits;
}

std::size_t joinText(char* dst, std::size_t capacity,
                     std::initializer_list<std::string_view> pieces) noexcept {
  std::size_t length = 0;
  for (std::string_view piece : pieces) {
    // One byte stays reserved for the NUL: with capacity 100 and 95 stored, room is 4. At 0, later
    // pieces add nothing.
    std::size_t room = capacity - 1 - length;
    std::size_t n = piece.size() < room ? piece.size() : room;
    std::memcpy(dst + length, piece.data(), n);
    length += n;
  }
  dst[length] = '\0';
  return length;
}

}  // namespace quillon
