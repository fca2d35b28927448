// The Kermit sender's and receiver's helpers that tests reach directly.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::kermit {

enum class OpenResult { opened, notOpened, nameTooLong, nameNotCarried };

// Opens fileList[index], sets the progress fields and leaves the file
// header's data field in packetBuffer, its length in encodedLen: the name
// (lower case, '/' for '\') encoded with the prefixes agreed. A name whose
// field no normal packet can carry, or with a high-bit byte that the line
// loses, is refused before anything is opened.
OpenResult kermitOpenSendFile(Channel& ch, std::int32_t index) noexcept;

// Takes name and size from the received file header, decoded with the
// prefixes agreed, into rxFileName and the progress fields; false when the
// name has more than 99 characters (rxFileName then holds its first 99).
bool kermitParseFileName(Channel& ch) noexcept;

// kermitParseFileName, then the file's path in pathScratch. False when the
// name does not fit, is no plain name in workDir (empty, ".", "..", a
// device), or the path does not fit.
bool kermitAcceptFileName(Channel& ch) noexcept;

}  // namespace quillon::kermit
