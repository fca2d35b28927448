// The XModem family engine is not in this build yet: a transfer with it
// fails at once with a clear message.
#include "transfer/protocols.h"
#include "transfer/session.h"

namespace quillon {

void xmodemSend(Channel& ch) {
  setFeedback(channelIndex(ch) + 1, "This protocol is not available in this build yet.");
  transfer::stopTransfer(ch);
}
void xmodemReceive(Channel& ch) { xmodemSend(ch); }

}  // namespace quillon
