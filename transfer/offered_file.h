// The file header of the batch protocols on the channel: a received name
// taken into a path in workDir, and a file made the current one. How names,
// sizes and dates travel is protocols/wire/offer.h.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::transfer {

// The one path of a received name to the file it creates. The protocols
// read the name their own way first: YModem's block 0 keeps the last path
// element (after '/', '\' or ':'), ZModem and Kermit drop every separator
// (wire::parseOffer), so that a file always lands directly in workDir. Then, in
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
