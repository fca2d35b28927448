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

struct Offer {
  bool nameFits;      // false: the name was longer than capacity - 1 characters
  std::int32_t size;  // 0 when no digits came; held at 2^31 - 1
};

// Reads an offer: the name is every byte before the first NUL with ':', '\'
// and '/' dropped, so the file always lands directly in the folder (spaces
// stay); after the NUL, decimal digits up to a NUL or a space make the size
// (other characters are skipped). name (capacity bytes) gets what fits.
Offer parseOffer(const std::uint8_t* field, std::int32_t length, char* name, std::size_t capacity) noexcept;

// Makes the offer the current file: name, size, and no byte done yet.
void announceFile(Channel& ch, const char* name, std::int32_t size) noexcept;

}  // namespace quillon::transfer
