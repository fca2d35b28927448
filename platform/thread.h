// Threads, events and time. Engine time can run faster than real time so
// that tests see the two-second watchdog ticks and two-minute give-ups in a
// fraction of that.
#pragma once

#include <cstdint>

#include "native_types.h"

namespace quillon::platform {

bool startThread(Thread& thread, void (*main)(void*), void* argument);
// Waits for the thread to end and forgets it. Nothing happens if none runs.
void joinThread(Thread& thread);
bool isCurrentThread(const Thread& thread);

// Manual-reset event, created on first use.
bool ensureEvent(Event& event);
void setEvent(Event& event);
void resetEvent(Event& event);
// True when the event is set, false after ms milliseconds of engine time.
bool waitEvent(Event& event, std::uint32_t ms);

// Engine time: milliseconds since an arbitrary start, monotonic.
std::uint64_t nowMs();
void sleepMs(std::uint32_t ms);
// How many times faster than real time engine time runs (1 normally).
void setTimeScale(std::uint32_t factor);
std::uint32_t timeScale();

}  // namespace quillon::platform
