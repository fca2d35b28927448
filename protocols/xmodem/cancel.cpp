#include "protocols/routines.h"
#include "transfer/link.h"

namespace quillon {

void sendCancel(Channel& ch) {
  for (int i = 0; i < 5; ++i) ch.link.txBuffer[i] = 0x18;
  link::transmit(ch, 0, 5);
}

}  // namespace quillon
