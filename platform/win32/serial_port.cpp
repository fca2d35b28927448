// Win32 serial port: one overlapped handle per channel, driven through the
// channel's one OVERLAPPED record and its manual-reset event. The record is
// never handed to a second operation while one is still in progress: a read
// that outlasts its bound is cancelled and collected, and a write that
// outlasts it goes on from the port's own copy of the bytes and is settled
// before anything else uses the record.
#include "platform/serial_port.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/thread.h"

namespace quillon::platform {

std::uint32_t engineToRealMs(std::uint32_t ms);  // thread.cpp
std::uint64_t realMs();                          // thread.cpp

namespace {

static_assert(sizeof(SerialPort::overlapped) == sizeof(OVERLAPPED), "OVERLAPPED storage size");
static_assert(alignof(OVERLAPPED) <= alignof(void*), "OVERLAPPED storage alignment");
static_assert(sizeof(DCB) == 28, "device control block length");

constexpr std::uint32_t kBoundMs = 500;
constexpr DWORD kQueueSize = 32768;

bool isOpen(const SerialPort& port) { return port.state == HandleState::open; }
// Overlapped operations also need the event; before it exists nothing is issued.
bool canOverlap(const SerialPort& port) { return isOpen(port) && port.ioEvent != nullptr; }
HANDLE handleOf(const SerialPort& port) { return static_cast<HANDLE>(port.handle); }
HANDLE eventOf(const SerialPort& port) { return static_cast<HANDLE>(port.ioEvent); }
OVERLAPPED* recordOf(SerialPort& port) { return std::launder(reinterpret_cast<OVERLAPPED*>(port.overlapped)); }

// The record ready for the next operation: file offsets zero, the channel's event.
OVERLAPPED* freshRecord(SerialPort& port) {
  OVERLAPPED* ov = recordOf(port);
  *ov = OVERLAPPED{};
  ov->hEvent = eventOf(port);
  return ov;
}

DWORD boundMs() { return engineToRealMs(kBoundMs); }

// The errors of a port whose device was removed or whose line was closed
// (under Wine, the far end of the pty): no byte will pass again.
bool meansGone(DWORD error) {
  switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE:
    case ERROR_GEN_FAILURE:
    case ERROR_DEV_NOT_EXIST:
      return true;
    default:
      return false;
  }
}

void markGone(SerialPort& port) {
  port.gone.store(true);
  // What waits behind the write in progress can never go.
  port.writeQueued = port.writePending ? port.writeInFlight : 0;
}

// After a failed call: the line is gone when the error says so.
void noteFailure(SerialPort& port) {
  if (meansGone(GetLastError())) markGone(port);
}

// Waits at most ms (real) for the write in progress. True when the record is
// free (the write finished, or none was going); its bytes leave the copy.
bool settleWrite(SerialPort& port, DWORD ms) {
  if (!port.writePending) return true;
  if (WaitForSingleObject(eventOf(port), ms) != WAIT_OBJECT_0) return false;
  DWORD written = 0;
  if (!GetOverlappedResult(handleOf(port), recordOf(port), &written, FALSE)) noteFailure(port);
  // Whatever the outcome, the piece is done: a line that refused it would
  // refuse it again.
  std::uint32_t rest = port.writeQueued - port.writeInFlight;
  if (rest > 0) std::memmove(port.writeCopy, port.writeCopy + port.writeInFlight, rest);
  port.writeQueued = rest;
  port.writeInFlight = 0;
  port.writePending = false;
  return true;
}

// Starts the queued bytes as one write when the record is free.
void startQueued(SerialPort& port) {
  if (port.writePending || port.writeQueued == 0 || port.gone.load()) return;
  OVERLAPPED* ov = freshRecord(port);
  DWORD written = 0;
  port.writeInFlight = port.writeQueued;
  if (!WriteFile(handleOf(port), port.writeCopy, port.writeInFlight, &written, ov)) {
    if (GetLastError() == ERROR_IO_PENDING) {
      port.writePending = true;
      return;
    }
    noteFailure(port);
  }
  // Done at once, or refused by the line.
  port.writeQueued = 0;
  port.writeInFlight = 0;
}

// Moves queued writes along without waiting.
void pumpWrites(SerialPort& port) {
  if (settleWrite(port, 0)) startQueued(port);
}

// Waits until every byte handed over has been written or bound real ms have passed.
void drainWrites(SerialPort& port, DWORD bound) {
  std::uint64_t deadline = realMs() + bound;
  while (port.writePending) {
    std::uint64_t now = realMs();
    DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (!settleWrite(port, left)) return;
    startQueued(port);
  }
}

std::int32_t queuedInput(SerialPort& port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handleOf(port), &errors, &status)) {
    noteFailure(port);
    return 0;
  }
  return static_cast<std::int32_t>(status.cbInQue);
}

// Real milliseconds of a wait for ms of engine time, within the wait's range.
DWORD realWait(std::uint32_t ms) { return engineToRealMs(ms); }

}  // namespace

void buildDevicePath(char* out, std::size_t capacity, const char* portName) {
  std::snprintf(out, capacity, "\\\\.\\%s", portName);
}

bool openDevice(SerialPort& port, const char* devicePath) {
  HANDLE h = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  port.writePending = false;
  port.writeInFlight = 0;
  port.writeQueued = 0;
  port.gone.store(false);
  port.handle = h;
  port.state = h == INVALID_HANDLE_VALUE ? HandleState::invalid : HandleState::open;
  return isOpen(port);
}

bool setTimeouts(SerialPort& port) {
  if (!isOpen(port)) return false;
  // Reads return at once with whatever is waiting; writes have no time-out.
  COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
  return SetCommTimeouts(handleOf(port), &t) != 0;
}

bool configure(SerialPort& port, const LineSettings& s) {
  if (!isOpen(port)) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  // Nothing sound can be written without the block as the driver has it.
  if (!GetCommState(handleOf(port), &dcb)) return false;
  dcb.BaudRate = s.baudRate;
  dcb.ByteSize = s.byteSize;
  dcb.Parity = s.parity;
  dcb.StopBits = s.stopBits;
  dcb.fBinary = 1;
  if (s.flowControl == 1) {
    // fOutX and fInX stay as the driver reports them.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 8192;
    dcb.XoffLim = 8192;
  } else if (s.flowControl == 2) {
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutxCtsFlow = 0;
  }
  return SetCommState(handleOf(port), &dcb) != 0;
}

void setQueueSizes(SerialPort& port) {
  if (isOpen(port)) SetupComm(handleOf(port), kQueueSize, kQueueSize);
}

bool setEventMask(SerialPort& port) {
  return isOpen(port) && SetCommMask(handleOf(port), EV_RXCHAR) != 0;
}

bool ensureIoEvent(SerialPort& port) {
  if (port.ioEvent != nullptr) return true;
  port.ioEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return port.ioEvent != nullptr;
}

void closePort(SerialPort& port) {
  if (isOpen(port)) {
    // Bytes already handed over get a moment to leave, as they would from
    // the driver's queue.
    if (port.ioEvent != nullptr) drainWrites(port, boundMs());
    CloseHandle(handleOf(port));
    // Closing cancels a write still going; let it complete into the record
    // before the record serves the next open.
    if (port.writePending) WaitForSingleObject(eventOf(port), boundMs());
  }
  port.handle = nullptr;
  port.state = HandleState::none;
  port.writePending = false;
  port.writeInFlight = 0;
  port.writeQueued = 0;
  port.gone.store(false);
}

bool lineGone(const SerialPort& port) { return port.gone.load(); }

std::int32_t inputCount(SerialPort& port) {
  if (!isOpen(port)) return 0;
  if (port.ioEvent != nullptr) pumpWrites(port);
  return queuedInput(port);
}

std::uint32_t readWaiting(SerialPort& port, std::uint8_t* buffer, std::uint32_t max) {
  if (!canOverlap(port) || max == 0) return 0;
  // The record is still busy with a write that the line has not taken yet.
  if (!settleWrite(port, boundMs())) return 0;
  // Only what is already waiting: a read for more would stay in progress.
  std::int32_t waiting = queuedInput(port);
  std::uint32_t want = waiting <= 0 ? 0 : static_cast<std::uint32_t>(waiting);
  if (want > max) want = max;
  DWORD got = 0;
  if (want > 0) {
    OVERLAPPED* ov = freshRecord(port);
    if (!ReadFile(handleOf(port), buffer, want, &got, ov)) {
      got = 0;
      if (GetLastError() != ERROR_IO_PENDING) {
        noteFailure(port);
      } else {
        if (WaitForSingleObject(eventOf(port), boundMs()) == WAIT_OBJECT_0) {
          GetOverlappedResult(handleOf(port), ov, &got, FALSE);
        } else {
          // Never leave the read running into the caller's buffer or the record.
          CancelIo(handleOf(port));
          GetOverlappedResult(handleOf(port), ov, &got, TRUE);
        }
      }
    }
  }
  startQueued(port);
  return got > want ? want : got;
}

std::uint32_t writeSome(SerialPort& port, const std::uint8_t* data, std::uint32_t count) {
  if (!canOverlap(port) || count == 0 || port.gone.load()) return 0;
  pumpWrites(port);
  if (port.gone.load()) return 0;
  std::uint32_t room = kWriteCopySize - port.writeQueued;
  std::uint32_t n = count < room ? count : room;
  std::memcpy(port.writeCopy + port.writeQueued, data, n);
  port.writeQueued += n;
  startQueued(port);
  return n;
}

WaitResult waitForRoom(SerialPort& port, Event* stop, std::uint32_t ms) {
  HANDLE stopHandle = stop != nullptr && stop->created ? static_cast<HANDLE>(stop->handle) : nullptr;
  if (!canOverlap(port)) {
    if (stopHandle == nullptr) {
      Sleep(realWait(ms));
      return WaitResult::timedOut;
    }
    return WaitForSingleObject(stopHandle, realWait(ms)) == WAIT_OBJECT_0 ? WaitResult::stopped
                                                                          : WaitResult::timedOut;
  }
  pumpWrites(port);
  if (port.gone.load()) return WaitResult::gone;
  if (port.writeQueued < kWriteCopySize) return WaitResult::room;
  // The copy is full, so a write is in progress: its end frees room.
  HANDLE handles[2] = {eventOf(port), stopHandle};
  DWORD r = WaitForMultipleObjects(stopHandle != nullptr ? 2 : 1, handles, FALSE, realWait(ms));
  if (r == WAIT_OBJECT_0 + 1) return WaitResult::stopped;
  if (r != WAIT_OBJECT_0) return WaitResult::timedOut;
  pumpWrites(port);
  return port.gone.load() ? WaitResult::gone : WaitResult::room;
}

void finishWrites(SerialPort& port, std::uint32_t ms) {
  if (!canOverlap(port)) return;
  // Keep draining while the line takes bytes; stop when it takes nothing
  // within the bound.
  startQueued(port);
  while (port.writePending) {
    std::uint32_t before = port.writeQueued;
    drainWrites(port, engineToRealMs(ms));
    if (port.writePending && port.writeQueued == before) return;
  }
}

void dropUnsentWrites(SerialPort& port) {
  // The write in progress is the system's already; what queues behind it is not.
  port.writeQueued = port.writePending ? port.writeInFlight : 0;
}

void discardUnsent(SerialPort& port) {
  dropUnsentWrites(port);
  if (!isOpen(port)) return;
  // The write in progress and the driver's queue go too; the aborted write
  // is collected so that the record is free.
  PurgeComm(handleOf(port), PURGE_TXABORT | PURGE_TXCLEAR);
  if (port.writePending) {
    if (WaitForSingleObject(eventOf(port), boundMs()) != WAIT_OBJECT_0) CancelIoEx(handleOf(port), recordOf(port));
    DWORD written = 0;
    GetOverlappedResult(handleOf(port), recordOf(port), &written, TRUE);
    port.writePending = false;
  }
  port.writeInFlight = 0;
  port.writeQueued = 0;
}

void purgeInput(SerialPort& port) {
  if (isOpen(port)) PurgeComm(handleOf(port), PURGE_RXCLEAR);
}

bool escapeFunction(SerialPort& port, std::uint32_t code) {
  return isOpen(port) && EscapeCommFunction(handleOf(port), code) != 0;
}

bool modemStatus(SerialPort& port, std::uint32_t& bits) {
  bits = 0;
  if (!isOpen(port)) return false;
  DWORD status = 0;
  if (!GetCommModemStatus(handleOf(port), &status)) return false;
  bits = status;
  return true;
}

WaitResult waitForInput(SerialPort& port, Event* stop, std::uint32_t ms, std::uint32_t atLeast) {
  // Input is polled in short slices rather than with a comm-event wait, which
  // would need the one record while a write may still hold it.
  std::uint64_t deadline = nowMs() + ms;
  std::uint32_t capped = atLeast < kWakeCountLimit ? atLeast : kWakeCountLimit;
  std::int32_t wanted = static_cast<std::int32_t>(capped < 1 ? 1 : capped);
  HANDLE stopHandle = stop != nullptr && stop->created ? static_cast<HANDLE>(stop->handle) : nullptr;
  if (stopHandle != nullptr && WaitForSingleObject(stopHandle, 0) == WAIT_OBJECT_0) return WaitResult::stopped;
  for (;;) {
    std::int32_t waiting = inputCount(port);
    if (waiting >= wanted) return WaitResult::input;
    if (port.gone.load()) return waiting > 0 ? WaitResult::input : WaitResult::gone;
    if (nowMs() >= deadline) return WaitResult::timedOut;
    if (stopHandle == nullptr) {
      Sleep(1);
    } else if (WaitForSingleObject(stopHandle, 1) == WAIT_OBJECT_0) {
      return WaitResult::stopped;
    }
  }
}

}  // namespace quillon::platform
