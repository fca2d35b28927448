// The watchdog thread: counts two-second ticks while the worker waits for
// the peer, raises the time-out flag every ten ticks and says so in the
// feedback text.
#pragma once

namespace quillon::transfer {

inline constexpr unsigned kTickMs = 2000;
// The flag goes up on every tenth tick: 20 s without an answer.
inline constexpr int kTicksPerFlag = 10;
// The sixth flag, 120 s without an answer, is the last: the wait gives up.
inline constexpr int kLastFlag = 6;

// What the watchdog says at the sixth flag, when the worker gives up.
inline constexpr const char* kGiveUpText = "Maximum timeouts reached, action terminated.";

void watchdogMain(void* channel);

}  // namespace quillon::transfer
