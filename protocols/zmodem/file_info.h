// Internals of the ZModem conversations shared with their tests.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::zmodem {

// Opens the list entry file and builds its information
// subpacket in packetBuffer: the name lowercased with '\' turned into '/',
// NUL, the size in decimal and (in octal, each after a space) the
// modification time and the mode where the platform has one, NUL. Its
// length; 0 when the file cannot be opened, and also (with too large set)
// for files of 2 GiB or more, whose size does not fit the 32-bit positions.
std::int32_t zBuildFileInfo(Channel& ch, std::int32_t file, bool& tooLarge) noexcept;

// Reads the information subpacket of a ZFILE (rxDataLen bytes of
// zmodem.subpacket) into currentFileName, fileSize and currentFileSize, with
// ':', '\' and '/' dropped from the name. False when the name does not fit
// in 99 characters.
bool zParseFileInfo(Channel& ch) noexcept;

// zParseFileInfo, then the file's path in pathScratch. False when the name
// does not fit, the path does not fit, or the name is no plain name in
// workDir (empty, ".", "..", a device).
bool zAcceptFileInfo(Channel& ch) noexcept;

}  // namespace quillon::zmodem
