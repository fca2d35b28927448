#include "protocols/xmodem/received_name.h"

#include <cstring>
#include <string_view>

#include "transfer/offered_file.h"

namespace quillon::xmodem {

bool takeHeaderName(Channel& ch, const Header& h) noexcept {
  // The name ends at its NUL in the block.
  const char* name = h.hasName ? h.name : "";
  char* dst = ch.xferSettings.dstFileName;
  bool fits = h.hasName && h.nameLength < sizeof ch.xferSettings.dstFileName;
  if (fits) {
    std::memcpy(dst, h.name, h.nameLength);
    dst[h.nameLength] = '\0';
  }
  return transfer::acceptReceivedName(ch, fits ? dst : name, fits);
}

}  // namespace quillon::xmodem
