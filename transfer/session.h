// The transfer session: settings, the start checks, the worker and the stop
// routine, and the one way a protocol routine ends its transfer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "channel/channel.h"

namespace quillon::transfer {

// The exports' work. Each holds the channel for its length (ChannelHold):
// settings, starts and stops of one channel never overlap.
int setParam(Channel& ch, std::uint8_t direction, std::uint8_t protocol) noexcept;
int setWorkDir(Channel& ch, const char* folder) noexcept;
int clearAllFiles(Channel& ch) noexcept;
int addFile(Channel& ch, const char* name) noexcept;
int setDstFile(Channel& ch, const char* name) noexcept;
// The routines of one protocol: its sender, its receiver, and the cancel
// sequence a stop sends while the peer is owed one.
struct ProtocolRoutines {
  void (*send)(Channel&);
  void (*receive)(Channel&);
  void (*cancel)(Channel&);
};
// The routines for a protocol code, as the protocol engines name them
// (protocols/routines.h): the session knows them only through this.
using RoutinesFor = const ProtocolRoutines& (*)(std::uint8_t protocol);
// Starts the transfer the settings describe with the routines of its
// protocol; they are kept for the stops that follow the transfer.
int start(Channel& ch, RoutinesFor routinesFor) noexcept;
int stop(Channel& ch) noexcept;
int currentFileName(Channel& ch, char* buffer, int* length) noexcept;

// Ends the channel's transfer. From the application's thread (which holds
// the channel) it stops the worker and the watchdog and waits for them; from
// the worker it only marks the end, and the routine must return right after.
void stopTransfer(Channel& ch) noexcept;
// Joins the threads of a transfer that has already ended, so that nothing of
// an old transfer runs on into a new one. The caller holds the channel.
void reapFinished(Channel& ch) noexcept;
// A transfer's threads are on the channel: running, or ended and not joined
// yet. The port's reads and writes are theirs until then. The caller holds
// the channel, so that no start or join changes the answer meanwhile.
bool threadsOnChannel(const Channel& ch) noexcept;
// Lets the channel's port go: a transfer still running over it is stopped
// (one that ended by itself is joined, since it may still be draining its
// last writes), then the port is closed. ClosePort, an OpenPort over a port
// still held and a new call all let a port go this way, holding the channel.
void releasePort(Channel& ch) noexcept;

// --- For the protocol routines (worker thread) ---------------------------

// How a routine ends its transfer. Every failure sets status 1, closes the
// file and clears busy at once; the routine returns right after.
// cancelRequested keeps, until the next start, whether the peer is owed the
// protocol's cancel sequence: while it is set, every later XferStop sends it
// again (a stop of a running transfer sends nothing).
enum class Ending {
  complete,             // status 6, unless the application is stopping the transfer
  failedWithoutCancel,  // nothing goes to the peer, and none is owed: it cancelled or
                        // ended, the line is gone, or nothing had begun
  failedWithCancel,     // the protocol gives up: its cancel sequence goes out now
  failedCancelOwed,     // nothing goes out now (the peer is past listening for it),
                        // but the cancel is owed
};
void finish(Channel& ch, Ending how) noexcept;
// The same, with the message that says why.
void finish(Channel& ch, Ending how, std::initializer_list<std::string_view> message) noexcept;

// Why a routine must return, if it must. Every question about the stop
// reads this one token, and reading it changes nothing: what a line gone or
// an abandoned write mean for the transfer, the worker applies once the
// routine has returned.
enum class Stop : std::uint8_t {
  none,
  application,     // the application is stopping the transfer
  lineGone,        // the transfer ends without a cancel, naming the port
  writeAbandoned,  // a write waited through the last flag: the transfer gives up with the cancel
  ended,           // the routine has ended the transfer itself
};
Stop stopOf(const Channel& ch) noexcept;
// The routine must return now: stopOf is not none.
bool mustReturn(const Channel& ch) noexcept;

// pathScratch = workDir + separator + name; false when it would not fit.
bool buildPath(Channel& ch, const char* name) noexcept;
// A received name is safe as the last element of a path in workDir.
bool isSafeReceivedName(const char* name) noexcept;

void setStatus(Channel& ch, std::uint8_t status) noexcept;
// Says that the channel's line is gone (the device removed, the far end
// closed), naming the port.
void reportGoneLine(Channel& ch) noexcept;

}  // namespace quillon::transfer
