// Threads, events and time. Engine time can run faster than real time so
// that tests see the two-second watchdog ticks and two-minute give-ups in a
// fraction of that.
#pragma once

#include <cstdint>

#include "native_types.h"

namespace quillon::platform {

// The record is complete (started, its id) before the thread runs its first
// step, and may be read from any thread.
bool startThread(Thread& thread, void (*main)(void*), void* argument);
// Waits for the thread to end and forgets it. Nothing happens if none runs.
// One caller at a time: joining is the job of whoever owns the record.
void joinThread(Thread& thread);
bool isCurrentThread(const Thread& thread);

// A lock for short steps and a condition to wait for under it. Both are
// ready in their zero state (no creating, nothing to free), so they fit the
// channel table as it is at load.
void lock(Mutex& mutex);
void unlock(Mutex& mutex);
// Releases the mutex while it waits; holds it again when it returns. It may
// return without a wake: callers look at their state again.
void wait(Condition& condition, Mutex& mutex);
void wakeAll(Condition& condition);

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
