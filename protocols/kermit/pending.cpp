// The Kermit engine is not in this build yet: a transfer with it fails at
// once with a clear message.
#include "transfer/protocols.h"
#include "transfer/session.h"

namespace quillon {

void kermitSend(Channel& ch) {
  setFeedback(channelIndex(ch) + 1, "This protocol is not available in this build yet.");
  transfer::stopTransfer(ch);
}
void kermitReceive(Channel& ch) { kermitSend(ch); }
void kermitSendCancel(Channel&) {}

}  // namespace quillon
