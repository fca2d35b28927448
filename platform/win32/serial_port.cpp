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

// Waits at most ms (real) for the write in progress. True when the record is
// free (the write finished, or none was going); its bytes leave the copy.
bool settleWrite(SerialPort& port, DWORD ms) {
  if (!port.writePending) return true;
  if (WaitForSingleObject(eventOf(port), ms) != WAIT_OBJECT_0) return false;
  DWORD written = 0;
  GetOverlappedResult(handleOf(port), recordOf(port), &written, FALSE);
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
  if (port.writePending || port.writeQueued == 0) return;
  OVERLAPPED* ov = freshRecord(port);
  DWORD written = 0;
  port.writeInFlight = port.writeQueued;
  if (!WriteFile(handleOf(port), port.writeCopy, port.writeInFlight, &written, ov) &&
      GetLastError() == ERROR_IO_PENDING) {
    port.writePending = true;
    return;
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
  if (!ClearCommError(handleOf(port), &errors, &status)) return 0;
  return static_cast<std::int32_t>(status.cbInQue);
}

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
}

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
      if (GetLastError() == ERROR_IO_PENDING) {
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

std::uint32_t writeBounded(SerialPort& port, const std::uint8_t* data, std::uint32_t count) {
  if (!canOverlap(port) || count == 0) return 0;
  std::uint32_t done = 0;
  while (count > 0) {
    std::uint32_t room = kWriteCopySize - port.writeQueued;
    if (room == 0) {
      // The copy is full: wait for the line, but drop the rest when it
      // takes nothing within the bound (a dead or blocked line).
      if (!settleWrite(port, boundMs())) return done;
      startQueued(port);
      continue;
    }
    std::uint32_t n = count < room ? count : room;
    std::memcpy(port.writeCopy + port.writeQueued, data, n);
    port.writeQueued += n;
    data += n;
    count -= n;
    done += n;
    startQueued(port);
  }
  drainWrites(port, boundMs());
  return done;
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
    if (inputCount(port) >= wanted) return WaitResult::input;
    if (nowMs() >= deadline) return WaitResult::timedOut;
    if (stopHandle == nullptr) {
      Sleep(1);
    } else if (WaitForSingleObject(stopHandle, 1) == WAIT_OBJECT_0) {
      return WaitResult::stopped;
    }
  }
}

}  // namespace quillon::platform
