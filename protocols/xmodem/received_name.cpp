#include "protocols/xmodem/received_name.h"

#include <cstring>
#include <string_view>

#include "platform/file.h"
#include "transfer/session.h"

namespace quillon::xmodem {

bool takeHeaderName(Channel& ch, const Header& h) noexcept {
  const char sep[2] = {platform::kPathSeparator, '\0'};
  std::string_view name = h.hasName ? std::string_view(h.name, h.nameLength) : std::string_view("");
  joinText(ch.xfer.pathScratch, sizeof ch.xfer.pathScratch, {ch.xferSettings.workDir, sep, name});
  char* dst = ch.xferSettings.dstFileName;
  if (!h.hasName || name.size() >= sizeof ch.xferSettings.dstFileName) return false;
  std::memcpy(dst, name.data(), name.size());
  dst[name.size()] = '\0';
  return transfer::isSafeReceivedName(dst) && transfer::buildPath(ch, dst);
}

}  // namespace quillon::xmodem
