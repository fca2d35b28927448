// The transfer session: settings, the start checks, the worker and the stop
// routine, plus the small helpers through which every protocol routine
// follows the waiting contract with the watchdog.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::transfer {

int setParam(Channel& ch, std::uint8_t direction, std::uint8_t protocol) noexcept;
int setWorkDir(Channel& ch, const char* folder) noexcept;
int clearAllFiles(Channel& ch) noexcept;
int addFile(Channel& ch, const char* name) noexcept;
int setDstFile(Channel& ch, const char* name) noexcept;
int start(Channel& ch) noexcept;
int stop(Channel& ch) noexcept;
int currentFileName(Channel& ch, char* buffer, int* length) noexcept;

// Ends the channel's transfer. From the application's thread it stops the
// worker and the watchdog and waits for them; from the worker it only marks
// the end, and the routine must return right after.
void stopTransfer(Channel& ch) noexcept;
// Joins the threads of a transfer that has already ended, so that nothing of
// an old transfer runs on into a new one. Called by the application's calls.
void reapFinished(Channel& ch) noexcept;

// --- For the protocol routines (worker thread) ---------------------------

// True when the routine must return now: the application is stopping the
// transfer, or the routine has given up (then stopTransfer has been run).
bool mustEnd(Channel& ch) noexcept;
// Gives up: the peer gets the protocol's cancel sequence, status 1.
void giveUp(Channel& ch) noexcept;

// The waiting contract with the watchdog.
void beginWait(Channel& ch) noexcept;     // tick 0, flag 0, waiting
void peerAnswered(Channel& ch) noexcept;  // tick 0, flag 0, not waiting
void resetTick(Channel& ch) noexcept;     // tick 0, flag 0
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

// pathScratch = workDir + separator + name; false when it would not fit.
bool buildPath(Channel& ch, const char* name) noexcept;
// A received name is safe as the last element of a path in workDir.
bool isSafeReceivedName(const char* name) noexcept;

void setStatus(Channel& ch, std::uint8_t status) noexcept;
// Says that the channel's line is gone (the device removed, the far end
// closed), naming the port.
void reportGoneLine(Channel& ch) noexcept;

}  // namespace quillon::transfer
