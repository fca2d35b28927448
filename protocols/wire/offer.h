// The file header of the batch protocols as it travels, from both ends: how
// a sender names a list entry and tells the facts of the file after the name
// (YModem block 0, the ZModem file information, the Kermit file header), and
// how a receiver reads a name, size and date back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon::wire {

// A list entry as announced: 'A'..'Z' lowercased, '\' turned into '/'.
// Writes it to out (no NUL) and returns its length.
std::int32_t announcedName(const char* entry, std::uint8_t* out) noexcept;

// What a sender tells of a file after its name and NUL, as YModem block 0
// and the ZModem file information both carry it: the size in decimal, then
// (each after a space, in octal) the modification time in seconds since
// 1970 and the mode (type and permission bits, as stat gives them). The
// size ends at the space, so a receiver that reads only the size still
// reads it. The text goes to out (no NUL, at most kFactsRoom bytes); its
// length. A time of 0 or less is left out, and so is the mode after it; a
// negative mode (a platform without one) is left out.
inline constexpr std::int32_t kFactsRoom = 10 + 1 + 22 + 1 + 11;
std::int32_t announcedFacts(std::int32_t size, std::int64_t modified, std::int32_t mode, std::uint8_t* out) noexcept;

// The modification time after a size: text starts right after the size's
// digits. When a space and octal digits follow, ended by a space, a NUL, a
// SUB or the end, their value; 0 when there is none, it is 0, or it cannot be
// read (other characters, too many digits).
std::int64_t modifiedAfterSize(const std::uint8_t* text, std::int32_t length) noexcept;

struct Offer {
  bool nameFits;          // false: the name was longer than capacity - 1 characters
  std::int32_t size;      // 0 when no digits came; held at 2^31 - 1
  std::int64_t modified;  // seconds since 1970; 0 when none came or it could not be read
};

// Reads an offer: the name is every byte before the first NUL with ':', '\'
// and '/' dropped, so the file always lands directly in the folder (spaces
// stay); after the NUL, decimal digits up to a NUL or a space make the size
// (other characters are skipped), and after that space the modification
// time (modifiedAfterSize). name (capacity bytes) gets what fits.
Offer parseOffer(const std::uint8_t* field, std::int32_t length, char* name, std::size_t capacity) noexcept;

}  // namespace quillon::wire
