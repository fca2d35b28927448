/*
 * Steps a wait for the peer through its counters in Channel::timeouts and works out how long to
 * sleep between looks. A wait opens with startWait, then alternates checkTimeout with a sleep
 * until peerAnswered or the last flag ends it.
 */
#include "transfer/await.h"

#include "transfer/watchdog.h"

namespace quillon::transfer {

void beginWait(Channel& ch) noexcept {
  ch.timeouts.timeoutTick.store(0);
  ch.timeouts.timeoutFlag.store(0);
  ch.timeouts.waitingForPeer.store(1);
}

void peerAnswered(Channel& ch) noexcept {
  ch.timeouts.timeoutTick.store(0);
  ch.timeouts.timeoutFlag.store(0);
  ch.timeouts.waitingForPeer.store(0);
}

void resetTick(Channel& ch) noexcept {
  ch.timeouts.timeoutTick.store(0);
  ch.timeouts.timeoutFlag.store(0);
}

void resumeWait(Channel& ch) noexcept {
  ch.timeouts.timeoutFlag.store(0);
  ch.timeouts.waitingForPeer.store(1);
}

void pauseCount(Channel& ch) noexcept { ch.timeouts.waitingForPeer.store(0); }

void resumeCount(Channel& ch) noexcept { ch.timeouts.waitingForPeer.store(1); }

bool flagRaised(const Channel& ch) noexcept { return ch.timeouts.timeoutFlag.load() != 0; }

Timeout checkTimeout(Channel& ch) noexcept {
  if (ch.timeouts.timeoutFlag.load() == 0) return Timeout::none;
  // The tick survives a retry, so it alone tells which flag this is: at ten ticks to a flag, tick
  // 20 gives 2, the second.
  if (ch.timeouts.timeoutTick.load() / kTicksPerFlag == kLastFlag) return Timeout::giveUp;
  ch.timeouts.timeoutFlag.store(0);
  return Timeout::retry;
}

std::uint32_t waitBeforeFlagMs(const Channel& ch, std::uint32_t slice) noexcept {
  // With the count stopped or a flag already up, there is no coming flag to sleep towards.
  if (ch.timeouts.waitingForPeer.load() == 0 || ch.timeouts.timeoutFlag.load() != 0) return slice;
  // One tick is taken off because the next may come at once: at tick 23, 10 - 1 - 3 leaves 6 ticks
  // of two seconds, so 12 s. At tick 29 nothing is left and the slice applies.
  std::int32_t wholeTicks = kTicksPerFlag - 1 - ch.timeouts.timeoutTick.load() % kTicksPerFlag;
  std::uint32_t ms = wholeTicks > 0 ? static_cast<std::uint32_t>(wholeTicks) * kTickMs : 0;
  return ms > slice ? ms : slice;
}

void sleepForAnswer(Channel& ch, std::uint32_t sliceMs) noexcept {
  if (ch.link.rxPos < ch.link.rxLen) return;
  link::waitForInput(ch, waitBeforeFlagMs(ch, sliceMs));
}

void sleepAsPlanned(Channel& ch, const WaitPlan& plan) noexcept {
  if (!plan.until.isSet()) {
    sleepForAnswer(ch, plan.sleepMs);
    return;
  }
  if (ch.link.rxPos < ch.link.rxLen) return;
  link::waitForInput(ch, plan.until.leftMs());
}

void startWait(Channel& ch, Start start) noexcept {
  switch (start) {
    case Start::fresh: beginWait(ch); return;
    case Start::resume: resumeWait(ch); return;
    case Start::asIs: return;
  }
}

}  // namespace quillon::transfer
