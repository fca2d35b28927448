// The file header of the batch protocols, from both ends: how a sender
// announces a list entry, and how a receiver takes an offered name and size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/channel.h"

namespace quillon::transfer {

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

// The one path of a received name to the file it creates. The protocols
// read the name their own way first: YModem's block 0 keeps the last path
// element (after '/', '\' or ':'), ZModem and Kermit drop every separator
// (parseOffer), so that a file always lands directly in workDir. Then, in
// this order: the name must have fitted where it was read (nameFits), be a
// plain name in workDir (not empty, ".", "..", a device, no separator
// left), and its path must fit. pathScratch holds workDir + separator +
// name in any case, as much of it as fits, for the message.
bool acceptReceivedName(Channel& ch, const char* name, bool nameFits) noexcept;

// Makes a file the current one: its name, then its size and no byte done
// yet, so that a poll never pairs the name with the last file's count for
// longer than these stores. Senders announce each file they open, receivers
// each file offered to them.
void announceFile(Channel& ch, const char* name, std::int32_t size) noexcept;

}  // namespace quillon::transfer
