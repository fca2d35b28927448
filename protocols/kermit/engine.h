// The Kermit sender's and receiver's helpers that tests reach directly.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::kermit {

enum class OpenResult { opened, notOpened, nameTooLong, nameNotPlain };

// Opens fileList[index], sets the progress fields and leaves the file
// header's name (lower case, '/' for '\') in packetBuffer, its length in
// txDataLen. A name that no normal packet can carry, by its length or by a
// control character (the header's name goes unencoded, where a MARK or an
// end-of-line would break the packet), is refused before anything is
// opened.
OpenResult kermitOpenSendFile(Channel& ch, std::int32_t index) noexcept;

// Takes name and size from the received file header into rxFileName and
// the progress fields; false when the name has more than 99 characters
// (rxFileName then holds its first 99).
bool kermitParseFileName(Channel& ch) noexcept;

// kermitParseFileName, then the file's path in pathScratch. False when the
// name does not fit, is no plain name in workDir (empty, ".", "..", a
// device), or the path does not fit.
bool kermitAcceptFileName(Channel& ch) noexcept;

}  // namespace quillon::kermit
