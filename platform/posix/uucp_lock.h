// UUCP lock files: how serial programs on POSIX systems tell each other that
// a device is in use. A file LCK..NAME in the lock folder (/var/lock, on most
// systems a link to /run/lock) holds the PID of the process that uses the
// device, written as ten characters and a newline. Two forms of NAME are in
// use for a device below /dev: the path below /dev with '/' made '_'
// (LCK..pts_3 for /dev/pts/3) and the base name alone (LCK..3). A lock whose
// process is gone is stale: whoever finds it may remove it.
//
// Shared by the port layer (which takes the lock) and the quillon tool
// (which names the holder when a port is refused); fixed-size, no
// allocation, no exceptions.
#pragma once

#include <cstddef>

namespace quillon::platform::uucp {

inline constexpr std::size_t kLockPathSize = 128;

// A live lock of another process.
struct Holder {
  int pid;                   // 0 when the file names none yet (it is being written)
  char path[kLockPathSize];  // the lock file
};

// Whether a live process other than this one holds a lock file of the
// device; holder says which. A lock file of this process counts as none.
bool findHolder(const char* devicePath, Holder& holder) noexcept;

// Takes the device's lock for this process: stale lock files of the device
// are removed, and this process's own is written in the first form, in the
// first lock folder that takes it. False, with the holder, when a live
// process holds a lock file of the device. ownPath (kLockPathSize bytes)
// names the file written, or is empty when no folder takes lock files (a
// folder that is missing or not writable is no reason to refuse a port).
// A lock file of this process is taken for a leftover: the caller holds the
// device exclusively already (flock), so no other part of it can.
bool acquire(const char* devicePath, char* ownPath, Holder& holder) noexcept;

// Removes the lock file at ownPath if it still names this process, and
// empties ownPath.
void release(char* ownPath) noexcept;

}  // namespace quillon::platform::uucp
