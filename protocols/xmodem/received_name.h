// The name a YModem block 0 offers, made the download name.
#pragma once

#include "channel/channel.h"
#include "protocols/wire/xmodem.h"

namespace quillon::xmodem {

// Takes the name of block 0 into dstFileName and builds its path in
// pathScratch. False when the block names no file, the name does not fit
// dstFileName or the path, or it is no plain name in workDir (".", "..", a
// device); pathScratch then holds as much of the path as fits, for the
// message.
bool takeHeaderName(Channel& ch, const Header& h) noexcept;

}  // namespace quillon::xmodem
