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

// The line services' handles (HLINEAPP, HLINE, HCALL): a DWORD on 32-bit and
// 64-bit Windows alike.
using LineServiceHandle = unsigned long;

// Room for the write copy: the bytes handed to the port and not yet gone.
inline constexpr std::uint32_t kWriteCopySize = 32768;
// The most bytes a wait for input waits for at once (a whole XModem-1K
// block or long Kermit packet), and room for what it read: the read-ahead.
inline constexpr std::uint32_t kWakeCountLimit = 2048;
inline constexpr std::uint32_t kReadAheadSize = kWakeCountLimit;

struct SerialPort {
  HandleState state;
  void* handle;
  // The line is gone (the device removed, the port closed under us). Written
  // by whichever thread uses the port, read by the watchdog as well.
  std::atomic<bool> gone;
  // Writes and reads each have an OVERLAPPED record (Internal, InternalHigh,
  // offsets, hEvent) and a manual-reset event of their own, so that a read
  // never waits behind a write the line does not take. Both events are
  // created once (ensureIoEvent) and kept for the life of the library.
  void* ioEvent;    // the writes' event
  void* readEvent;  // the reads' event
  alignas(void*) unsigned char writeOverlapped[3 * sizeof(void*) + 8];
  alignas(void*) unsigned char readOverlapped[3 * sizeof(void*) + 8];
  // A write that did not finish at once goes on from writeCopy, so the
  // caller's buffer is free at once; writes made meanwhile queue behind it
  // there. writeCopy[0, writeInFlight) is being written by the pending
  // operation, writeCopy[writeInFlight, writeQueued) waits its turn.
  bool writePending;
  std::uint32_t writeInFlight;
  std::uint32_t writeQueued;
  // The most one write takes of the copy (about 100 ms of line time; 0
  // before the line is configured), so that a line that moves is seen to move.
  std::uint32_t writePiece;
  // The reads' time-outs last set: the total one (ReadTotalTimeoutConstant,
  // real ms), MAXDWORD for Wine's first-bytes reads; 0 when not known.
  std::uint32_t readTimeoutMs;
  // Running under Wine, where a read with no time-out but MAXDWORD between
  // bytes waits for the first bytes and returns all that came with them.
  bool readsFirstBytes;
  // Bytes a wait for input read while it waited; they go before the input
  // queue to whoever reads next.
  std::uint32_t readAheadLength;
  std::uint8_t readAhead[kReadAheadSize];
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
  // Set (release) once handle and id are filled in; cleared by the join.
  std::atomic<bool> started;
  void* handle;
  std::atomic<unsigned long> id;
  void (*main)(void*);
  void* argument;
};

// An SRWLOCK and a CONDITION_VARIABLE: one pointer each, zero when ready.
struct Mutex {
  void* srw;
};
struct Condition {
  void* cv;
};

}  // namespace quillon::platform
