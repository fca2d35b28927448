#include "transfer/offered_file.h"

#include <cstring>

#include "transfer/session.h"

namespace quillon::transfer {

bool acceptReceivedName(Channel& ch, const char* name, bool nameFits) noexcept {
  bool pathFits = buildPath(ch, name);
  return nameFits && isSafeReceivedName(name) && pathFits;
}

void announceFile(Channel& ch, const char* name, std::int32_t size) noexcept {
  ch.progress.currentFileName.set(name);
  ch.progress.fileSize = size;
  ch.progress.currentFileSize.store(size);
  ch.progress.currentBytes.store(0);
}

}  // namespace quillon::transfer
