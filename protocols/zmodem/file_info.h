// Internals of the ZModem conversations shared with their tests.
#pragma once

#include "channel/channel.h"

namespace quillon::zmodem {

// Opens the list entry at currentFileIndex and builds its information
// subpacket in packetBuffer (txDataLen bytes): the name lowercased with '\'
// turned into '/', NUL, the size in decimal and (in octal, each after a
// space) the modification time and the mode where the platform has one,
// NUL. False when the file cannot
// be opened; also false (with too large set) for files of 2 GiB or more,
// whose size does not fit the 32-bit positions.
bool zBuildFileInfo(Channel& ch, bool& tooLarge) noexcept;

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
