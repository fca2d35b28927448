// Handles of the Win32 backend, held by value in the channel record. The
// Windows types are kept opaque here so that no layer above the platform
// sees <windows.h>; the backend checks the sizes against the real types.
// Every field is zero at load, so "not created" must be the zero state.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillon::platform {

inline constexpr char kPathSeparator = '\\';

enum class HandleState : std::uint8_t { none, invalid, open };

// Room for the write copy: the bytes handed to the port and not yet gone.
inline constexpr std::uint32_t kWriteCopySize = 32768;

struct SerialPort {
  HandleState state;
  void* handle;
  // The line is gone (the device removed, the port closed under us). Written
  // by whichever thread uses the port, read by the watchdog as well.
  std::atomic<bool> gone;
  void* ioEvent;  // manual-reset, created once and kept for the life of the library
  // The channel's one OVERLAPPED record (Internal, InternalHigh, offsets, hEvent).
  alignas(void*) unsigned char overlapped[3 * sizeof(void*) + 8];
  // A write that did not finish within its bound goes on from writeCopy, so
  // the caller's buffer is free at once; writes made meanwhile queue behind
  // it there. writeCopy[0, writeInFlight) is being written by the pending
  // operation, writeCopy[writeInFlight, writeQueued) waits its turn.
  bool writePending;
  std::uint32_t writeInFlight;
  std::uint32_t writeQueued;
  std::uint8_t writeCopy[kWriteCopySize];
};

struct File {
  bool open;
  void* handle;
};

struct Event {
  bool created;
  void* handle;
};

struct Thread {
  bool started;
  void* handle;
  unsigned long id;
  void (*main)(void*);
  void* argument;
};

}  // namespace quillon::platform
