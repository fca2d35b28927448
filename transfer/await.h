// Waiting for the peer under the watchdog: the one wait primitive of the
// protocol routines, and the few steps of the contract that a routine takes
// outside such a wait. The watchdog's counters (Channel::timeouts) are
// transfer/'s own: the protocols reach them only through this header.
#pragma once

#include <cstdint>
#include <string_view>

#include "channel/channel.h"
#include "transfer/deadline.h"
#include "transfer/link.h"
#include "transfer/session.h"

namespace quillon::transfer {

// --- The contract's steps -----------------------------------------------

void beginWait(Channel& ch) noexcept;     // tick 0, flag 0, counting
void peerAnswered(Channel& ch) noexcept;  // tick 0, flag 0, not counting
void resetTick(Channel& ch) noexcept;     // tick 0, flag 0: the peer is alive
// The wait goes on after something was sent again: the flag is cleared, the
// silence so far still counts.
void resumeWait(Channel& ch) noexcept;
// The count stops for a step that is no wait (tick and flag kept), and goes
// on after it.
void pauseCount(Channel& ch) noexcept;
void resumeCount(Channel& ch) noexcept;
// The flag is up: twenty seconds without progress have passed.
bool flagRaised(const Channel& ch) noexcept;
enum class Timeout { none, retry, giveUp };
// Looks at the flag: none; retry (the flag is cleared: resend if the
// protocol does); giveUp (the sixth flag: 120 s without an answer).
Timeout checkTimeout(Channel& ch) noexcept;
// How long a wait for the peer may sleep before the flag could be raised: the
// watchdog ticks every two seconds while the worker waits and raises the flag
// on every tenth tick, and its next tick may come at once. Near a flag the
// wait is `slice`, which bounds how late the flag is seen; on a slow line the
// worker then wakes for the answer, not for the clock.
std::uint32_t waitBeforeFlagMs(const Channel& ch, std::uint32_t slice) noexcept;

// --- The wait -------------------------------------------------------------

// What one look at the peer's input found.
enum class Heard {
  nothing,  // no answer yet: the flag is looked at, then the wait sleeps
  again,    // look again at once (the look has acted on what came, or more is at hand)
  alive,    // the peer spoke without answering: the count starts again, look again at once
  answer,   // the awaited answer: the wait ends, and so does the count
  reply,    // a reply that ends the wait (a refusal, a request): the count is left as it is
  ended,    // the routine must end (the look has ended the transfer, or it ended)
};

// How a wait ended: the awaited answer, a reply, the flags the plan counts,
// its deadline, or the end of the routine (a stop, or the transfer ended).
enum class Awaited { answer, reply, flag, deadline, ended };

// What the routine does at a flag that is not the last: go on waiting (after
// the sleep), or look again at once (what it sent again is the next thing to
// hear).
enum class AtFlag { wait, again };

enum class Start { fresh, resume, asIs };

struct WaitPlan {
  Start start = Start::fresh;
  // The sleep between looks that found nothing, held to waitBeforeFlagMs;
  // 0 when the look waits by itself (the byte readers wait a second).
  std::uint32_t sleepMs = 0;
  // Sleep before each look instead of after it: for an answer to what has
  // only just gone out, which a look before the sleep would never find.
  bool sleepFirst = false;
  // What the sixth flag does, and the text it leaves (none: the watchdog's
  // own stands).
  Ending atLastFlag = Ending::failedWithCancel;
  std::string_view lastFlagText{};
  // The flags (not the last) that end the wait with Awaited::flag: at the
  // first of them when 1; 0, none does (atFlag acts on each).
  int flags = 0;
  // A wait with a deadline ends at it (Awaited::deadline) once a look finds
  // nothing; its sleeps last until input comes, a stop, or the deadline.
  // The flags are not looked at: they stay for the waits around it.
  Deadline until{};
};

// Sleeps until input comes, a stop, or the flag could be raised (at most
// sliceMs near a flag); not while the read-ahead still holds bytes.
void sleepForAnswer(Channel& ch, std::uint32_t sliceMs) noexcept;
// The sleep of a wait with a plan: to its deadline, if it has one.
void sleepAsPlanned(Channel& ch, const WaitPlan& plan) noexcept;
// Begins the wait as the plan says.
void startWait(Channel& ch, Start start) noexcept;

// Waits for the peer: look() reads and judges what came (Heard), atFlag()
// acts on a flag that is not the last (resends, where the protocol does).
// At the sixth flag the transfer ends as the plan says. The wait only asks
// whether the routine must return (mustReturn); the worker applies the stop.
template <class Look, class OnFlag>
Awaited await(Channel& ch, const WaitPlan& plan, Look look, OnFlag atFlag) {
  startWait(ch, plan.start);
  int flags = 0;
  for (;;) {
    if (mustReturn(ch)) return Awaited::ended;
    if (plan.sleepFirst && plan.sleepMs > 0) sleepAsPlanned(ch, plan);
    switch (look()) {
      case Heard::answer:
        peerAnswered(ch);
        return Awaited::answer;
      case Heard::reply:
        return Awaited::reply;
      case Heard::ended:
        return Awaited::ended;
      case Heard::alive:
        resetTick(ch);
        continue;
      case Heard::again:
        continue;
      case Heard::nothing:
        break;
    }
    if (plan.until.isSet()) {
      if (plan.until.passed()) return Awaited::deadline;
      if (!plan.sleepFirst && plan.sleepMs > 0) sleepAsPlanned(ch, plan);
      continue;
    }
    switch (checkTimeout(ch)) {
      case Timeout::giveUp:
        if (plan.lastFlagText.empty()) {
          finish(ch, plan.atLastFlag);
        } else {
          finish(ch, plan.atLastFlag, {plan.lastFlagText});
        }
        return Awaited::ended;
      case Timeout::retry:
        if (++flags == plan.flags) return Awaited::flag;
        switch (atFlag()) {
          case AtFlag::again: continue;
          case AtFlag::wait: break;
        }
        break;
      case Timeout::none:
        break;
    }
    if (!plan.sleepFirst && plan.sleepMs > 0) sleepAsPlanned(ch, plan);
  }
}

// A wait with nothing to do at a flag but wait on.
template <class Look>
Awaited await(Channel& ch, const WaitPlan& plan, Look look) {
  return await(ch, plan, look, [] { return AtFlag::wait; });
}

}  // namespace quillon::transfer
