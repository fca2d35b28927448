// Protocol routines whose engines are not in this build yet: a transfer
// with them fails at once with a clear message. Each engine removes its
// entries here when it lands.
#include "transfer/protocols.h"
#include "transfer/session.h"
#include "transfer/link.h"

namespace quillon {
namespace {
void notAvailable(Channel& ch) {
  setFeedback(channelIndex(ch) + 1, "This protocol is not available in this build yet.");
  transfer::stopTransfer(ch);
}
}  // namespace

void xmodemSend(Channel& ch) { notAvailable(ch); }
void xmodemReceive(Channel& ch) { notAvailable(ch); }
void zmodemSend(Channel& ch) { notAvailable(ch); }
void zmodemReceive(Channel& ch) { notAvailable(ch); }
void zSendAbort(Channel& ch) {
  for (int i = 0; i < 16; ++i) ch.link.txBuffer[i] = 0x18;
  link::transmit(ch, 0, 16);
}
void kermitSend(Channel& ch) { notAvailable(ch); }
void kermitReceive(Channel& ch) { notAvailable(ch); }
void kermitSendCancel(Channel&) {}

}  // namespace quillon
