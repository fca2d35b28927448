#include "protocols/routines.h"
#include "transfer/link.h"

namespace quillon {

void sendCancel(Channel& ch) {
  static constexpr std::uint8_t kCancel[5] = {0x18, 0x18, 0x18, 0x18, 0x18};
  link::transmit(ch, kCancel);
}

}  // namespace quillon
