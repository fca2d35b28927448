// The ZModem engine is not in this build yet: a transfer with it fails at
// once with a clear message.
#include "transfer/link.h"
#include "transfer/protocols.h"
#include "transfer/session.h"

namespace quillon {

void zmodemSend(Channel& ch) {
  setFeedback(channelIndex(ch) + 1, "This protocol is not available in this build yet.");
  transfer::stopTransfer(ch);
}
void zmodemReceive(Channel& ch) { zmodemSend(ch); }
void zSendAbort(Channel& ch) {
  for (int i = 0; i < 16; ++i) ch.link.txBuffer[i] = 0x18;
  link::transmit(ch, 0, 16);
}

}  // namespace quillon
