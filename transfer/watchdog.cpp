#include "transfer/watchdog.h"

#include "channel/channel.h"
#include "transfer/link.h"

namespace quillon::transfer {

void watchdogMain(void* raw) {
  Channel& ch = *static_cast<Channel*>(raw);
  for (;;) {
    if (ch.xfer.busy.load() == 0 || link::stopRequested(ch)) return;
    if (ch.timeouts.waitingForPeer.load()) {
      // One atomic step, so that a reset by the worker is never lost.
      std::int32_t tick = ch.timeouts.timeoutTick.fetch_add(1) + 1;
      if (tick % kTicksPerFlag == 0) {
        // The text before the flag: a worker that sees the flag may answer
        // it with a text of its own (the give-up's reason), which must not
        // be overwritten by this one afterwards.
        std::int32_t n = tick / kTicksPerFlag;
        if (n < kLastFlag) {
          link::formatDecimal(ch.timeouts.numberText, n);
          setFeedback(ch, {"No response and timeout, try again (", ch.timeouts.numberText, ") ..."});
        } else {
          setFeedback(ch, kGiveUpText);
        }
        ch.timeouts.timeoutFlag.store(1);
      }
    }
    // The stop event is set when the transfer ends, from either side.
    if (platform::waitEvent(ch.xfer.stopEvent, kTickMs)) return;
  }
}

}  // namespace quillon::transfer
