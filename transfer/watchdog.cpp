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
        ch.timeouts.timeoutFlag.store(1);
        std::int32_t n = tick / kTicksPerFlag;
              if (n < kLastFlag) {
          link::formatDecimal(ch.timeouts.numberText, n);
          setFeedback(ch, {"No response and timeout, try again (", ch.timeouts.numberText, ") ..."});
        } else {
          setFeedback(ch, kGiveUpText);
        }
      }
    }
    // The stop event is set when the transfer ends, from either side.
    if (platform::waitEvent(ch.xfer.stopEvent, kTickMs)) return;
  }
}

}  // namespace quillon::transfer
