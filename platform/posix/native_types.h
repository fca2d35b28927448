// Handles of the POSIX backend, held by value in the channel record. Every
// field is zero at load, so "not created" must be the zero state.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillon::platform {

inline constexpr char kPathSeparator = '/';

// The most bytes a wait for input waits for at once: the tty's VMIN is one byte.
inline constexpr std::uint32_t kWakeCountLimit = 255;

enum class HandleState : std::uint8_t { none, invalid, open };

// The handles of the modem line provider (line_provider.h).
using LineServiceHandle = std::uintptr_t;

struct SerialPort {
  HandleState state;
  int fd;  // the line's input, and its output unless it is a pair
  // A pair (the process's standard input and output): the output goes to
  // outFd. What the pair's descriptors were before the port took them is
  // kept and put back at close.
  bool pair;
  int outFd;
  bool inputIsStream;  // a pipe or socket: its end of file is the far end closing
  int savedInFlags;
  int savedOutFlags;
  bool inTermiosSaved;
  bool outTermiosSaved;
  alignas(8) unsigned char savedInTermios[64];
  alignas(8) unsigned char savedOutTermios[64];
  // The UUCP lock file this port wrote for its device (uucp_lock.h); empty
  // when none was written.
  char lockPath[128];
  // The line is gone (the device removed, the far end closed). Written by
  // whichever thread uses the port, read by the watchdog as well.
  std::atomic<bool> gone;
  // Bytes of a write that did not finish within its time bound; they go out
  // before anything written later, so callers may refill their buffer at once.
  std::uint32_t pendingOffset;
  // The input count that makes the line readable for poll (termios VMIN,
  // with VTIME 0); 0 and 1 both mean any byte. The settings last applied
  // are kept (as the termios record, opaque here) so that changing the
  // count takes one call.
  std::uint8_t wakeCount;
  bool settingsKnown;
  alignas(8) unsigned char settings[64];
  std::uint32_t pendingLength;
  std::uint8_t pending[32768];
};

struct File {
  bool open;
  int fd;
};

struct Event {
  bool created;
  int fd;  // an eventfd
};

struct Thread {
  // Set (release) once id is filled in; cleared by the join.
  std::atomic<bool> started;
  std::atomic<unsigned long> id;  // pthread_t
  std::atomic<bool> ready;  // the record is complete: the thread may run
  void (*main)(void*);
  void* argument;
  // The reference to the shared library that keeps its code mapped while
  // the thread runs (null when the engine is part of a program).
  void* moduleHold;
};

// A pthread_mutex_t and a pthread_cond_t, kept opaque so that no layer above
// the platform sees <pthread.h>; their initializers are all zero bytes, which
// the backend checks.
struct Mutex {
  alignas(8) unsigned char storage[64];
};
struct Condition {
  alignas(8) unsigned char storage[64];
};

}  // namespace quillon::platform
