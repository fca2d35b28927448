// Win32 serial port: one overlapped handle per channel, with an OVERLAPPED
// record and a manual-reset event for writes and another pair for reads, so
// that neither waits behind the other.
//
// A write may outlast the call that started it (the line is paused): it goes
// on from the port's own copy of the bytes, and every later call moves it
// along. A read never outlasts its call. A wait for input is itself a read:
// it asks for the bytes the caller still needs, with the wait's time as the
// read's total time-out, so it completes once they are there or the time is
// up, and what it read waits in the read-ahead for the next reader. The
// waits sleep in WaitForMultipleObjects on the read's event, the write's
// event (a finished write lets the next queued piece start) and the stop
// event; nothing polls.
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

static_assert(sizeof(SerialPort::writeOverlapped) == sizeof(OVERLAPPED), "OVERLAPPED storage size");
static_assert(sizeof(SerialPort::readOverlapped) == sizeof(OVERLAPPED), "OVERLAPPED storage size");
static_assert(alignof(OVERLAPPED) <= alignof(void*), "OVERLAPPED storage alignment");
static_assert(sizeof(DCB) == 28, "device control block length");
static_assert(kReadAheadSize >= kWakeCountLimit, "a wait's bytes fit the read-ahead");

constexpr std::uint32_t kBoundMs = 500;
constexpr DWORD kQueueSize = 32768;
// A write piece before the line speed is known (a call's port).
constexpr std::uint32_t kDefaultPiece = 1024;

bool isOpen(const SerialPort& port) { return port.state == HandleState::open; }
// Overlapped operations also need the events; before they exist nothing is issued.
bool canOverlap(const SerialPort& port) {
  return isOpen(port) && port.ioEvent != nullptr && port.readEvent != nullptr;
}
HANDLE handleOf(const SerialPort& port) { return static_cast<HANDLE>(port.handle); }
HANDLE writeEvent(const SerialPort& port) { return static_cast<HANDLE>(port.ioEvent); }
HANDLE readEvent(const SerialPort& port) { return static_cast<HANDLE>(port.readEvent); }
OVERLAPPED* writeRecord(SerialPort& port) {
  return std::launder(reinterpret_cast<OVERLAPPED*>(port.writeOverlapped));
}
OVERLAPPED* readRecord(SerialPort& port) { return std::launder(reinterpret_cast<OVERLAPPED*>(port.readOverlapped)); }

HANDLE stopHandleOf(Event* stop) {
  return stop != nullptr && stop->created ? static_cast<HANDLE>(stop->handle) : nullptr;
}

// A record ready for the next operation: file offsets zero, its event.
OVERLAPPED* freshRecord(OVERLAPPED* ov, HANDLE event) {
  *ov = OVERLAPPED{};
  ov->hEvent = event;
  return ov;
}

// The record, not its event, says whether the operation has finished: the
// system writes the status before it sets the event.
bool finished(const OVERLAPPED* ov) {
  return *static_cast<const volatile ULONG_PTR*>(&ov->Internal) != static_cast<ULONG_PTR>(STATUS_PENDING);
}

// Waits at most ms (real) until the record's operation has finished.
bool waitFinished(HANDLE event, const OVERLAPPED* ov, DWORD ms) {
  std::uint64_t until = realMs() + ms;
  while (!finished(ov)) {
    std::uint64_t now = realMs();
    if (now >= until) return false;
    if (WaitForSingleObject(event, static_cast<DWORD>(until - now)) != WAIT_OBJECT_0) return finished(ov);
    // A signal left from an operation before: the record decides.
    if (!finished(ov)) ResetEvent(event);
  }
  return true;
}

DWORD boundMs() { return engineToRealMs(kBoundMs); }
// Real milliseconds of a wait for ms of engine time, within the wait's range.
DWORD realWait(std::uint32_t ms) { return engineToRealMs(ms); }

// The errors of a port whose device was removed or whose line was closed
// (under Wine, the far end of the pty): no byte will pass again. USB serial
// drivers commonly refuse an unplugged adapter's open handle with access
// denied; on a handle already open that can only mean it is unusable.
bool meansGone(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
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
void noteFailure(SerialPort& port, DWORD error) {
  if (meansGone(error)) markGone(port);
}

// An operation ended as cancelled although no call of ours cancelled it:
// Windows cancels a thread's pending I/O as the thread exits, and a device
// that goes away cancels what was pending. The port itself tells which.
void probeLine(SerialPort& port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(handleOf(port), &errors, &status)) return;
  DWORD error = GetLastError();
  if (meansGone(error) || error == ERROR_OPERATION_ABORTED) markGone(port);
}

// ---------------------------------------------------------------- writes

// Takes in the finished write; ours: a call of ours cancelled it. The bytes
// it wrote leave the copy. A write cancelled by no call of ours (its thread
// ended) goes on from where it stopped; one the line refused is done, since
// the line would refuse it again.
void collectWrite(SerialPort& port, bool ours) {
  DWORD written = 0;
  BOOL ok = GetOverlappedResult(handleOf(port), writeRecord(port), &written, FALSE);
  DWORD error = ok ? 0 : GetLastError();
  bool abandoned = !ok && error == ERROR_OPERATION_ABORTED && !ours;
  std::uint32_t done = port.writeInFlight;
  if (abandoned && written < done) done = written;
  std::uint32_t rest = port.writeQueued - done;
  if (rest > 0) std::memmove(port.writeCopy, port.writeCopy + done, rest);
  port.writeQueued = rest;
  port.writeInFlight = 0;
  port.writePending = false;
  if (abandoned) {
    probeLine(port);
  } else if (!ok && error != ERROR_OPERATION_ABORTED) {
    noteFailure(port, error);
  }
}

// Takes in the write in progress once it has finished, without waiting. True
// when the record is free.
bool settleWrite(SerialPort& port) {
  if (!port.writePending) return true;
  if (!finished(writeRecord(port))) return false;
  collectWrite(port, false);
  return true;
}

std::uint32_t pieceOf(const SerialPort& port) { return port.writePiece != 0 ? port.writePiece : kDefaultPiece; }

// Starts the queued bytes (a piece at most) as one write when the record is free.
void startQueued(SerialPort& port) {
  if (port.writePending || port.writeQueued == 0 || port.gone.load()) return;
  OVERLAPPED* ov = freshRecord(writeRecord(port), writeEvent(port));
  std::uint32_t piece = pieceOf(port);
  port.writeInFlight = port.writeQueued < piece ? port.writeQueued : piece;
  DWORD written = 0;
  if (!WriteFile(handleOf(port), port.writeCopy, port.writeInFlight, &written, ov) &&
      GetLastError() != ERROR_IO_PENDING) {
    // Refused by the line: the piece is done.
    DWORD error = GetLastError();
    std::uint32_t rest = port.writeQueued - port.writeInFlight;
    if (rest > 0) std::memmove(port.writeCopy, port.writeCopy + port.writeInFlight, rest);
    port.writeQueued = rest;
    port.writeInFlight = 0;
    noteFailure(port, error);
    return;
  }
  // Done at once or in progress: the record tells, and the next call takes it in.
  port.writePending = true;
}

// Moves queued writes along without waiting.
void pumpWrites(SerialPort& port) {
  while (settleWrite(port) && port.writeQueued > 0 && !port.gone.load()) {
    startQueued(port);
  }
}

// Waits until every byte handed over has been written or bound real ms have passed.
void drainWrites(SerialPort& port, DWORD bound) {
  std::uint64_t deadline = realMs() + bound;
  for (;;) {
    pumpWrites(port);
    if (!port.writePending) return;
    std::uint64_t now = realMs();
    if (now >= deadline || !waitFinished(writeEvent(port), writeRecord(port), static_cast<DWORD>(deadline - now))) {
      return;
    }
  }
}

// Ends the write in progress by a call of ours and takes it in: its bytes
// are dropped with it.
void abortWrite(SerialPort& port) {
  if (!port.writePending) return;
  if (!finished(writeRecord(port))) CancelIoEx(handleOf(port), writeRecord(port));
  waitFinished(writeEvent(port), writeRecord(port), INFINITE);
  collectWrite(port, true);
}

// ---------------------------------------------------------------- reads

std::int32_t queuedInput(SerialPort& port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handleOf(port), &errors, &status)) {
    noteFailure(port, GetLastError());
    return 0;
  }
  return static_cast<std::int32_t>(status.cbInQue);
}

// The time-outs of Wine's first-bytes reads (see readsFirstBytes), and the
// longest wait that uses them: a header, an answer.
constexpr DWORD kFirstBytes = MAXDWORD;
constexpr std::uint32_t kFirstBytesWait = 16;

// The reads' total time-out, set only when it changes (a call into the
// system; under Wine a round trip to its server). No other time-out is used:
// a read completes once all it asked for is there, or with what came when
// its time is up. kFirstBytes sets Wine's first-bytes reads instead.
bool setReadTimeout(SerialPort& port, DWORD ms) {
  if (port.readTimeoutMs == ms) return true;
  COMMTIMEOUTS t = ms == kFirstBytes ? COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0} : COMMTIMEOUTS{0, 0, ms, 0, 0};
  if (!SetCommTimeouts(handleOf(port), &t)) {
    port.readTimeoutMs = 0;
    noteFailure(port, GetLastError());
    return false;
  }
  port.readTimeoutMs = ms;
  return true;
}

// The read's time-out for a wait with left real ms to go: never longer, and
// coarse when long, so that waits one after another find it already set; a
// read that ends early by the rounding is followed by one for the rest.
DWORD readTimeoutFor(DWORD left) {
  if (left >= 2000) return left / 1000 * 1000;
  if (left >= 200) return left / 100 * 100;
  return left;
}

// Takes in the finished read; the count it read. ours: a call of ours
// cancelled it.
DWORD collectRead(SerialPort& port, bool ours) {
  DWORD got = 0;
  if (!GetOverlappedResult(handleOf(port), readRecord(port), &got, FALSE)) {
    DWORD error = GetLastError();
    if (error != ERROR_OPERATION_ABORTED) {
      noteFailure(port, error);
    } else if (!ours) {
      probeLine(port);
    }
  }
  return got;
}

// Ends the read in progress by a call of ours and takes it in; the count it
// had read.
DWORD abortRead(SerialPort& port) {
  if (!finished(readRecord(port))) CancelIoEx(handleOf(port), readRecord(port));
  waitFinished(readEvent(port), readRecord(port), INFINITE);
  return collectRead(port, true);
}

// Starts a read of count bytes into buffer with the reads' time-out as set.
// True when it is in progress or has finished (the record tells).
bool startRead(SerialPort& port, std::uint8_t* buffer, DWORD count) {
  OVERLAPPED* ov = freshRecord(readRecord(port), readEvent(port));
  DWORD got = 0;
  if (ReadFile(handleOf(port), buffer, count, &got, ov) || GetLastError() == ERROR_IO_PENDING) return true;
  DWORD error = GetLastError();
  if (error == ERROR_OPERATION_ABORTED) {
    probeLine(port);
  } else {
    noteFailure(port, error);
  }
  return false;
}

// Reads at most count of the bytes waiting in the input queue into buffer.
DWORD readQueued(SerialPort& port, std::uint8_t* buffer, DWORD count) {
  if (!startRead(port, buffer, count)) return 0;
  // The bytes are there, so the read ends at once; should it not, it never
  // outlives the call.
  if (!waitFinished(readEvent(port), readRecord(port), boundMs())) return abortRead(port);
  return collectRead(port, false);
}

enum class ReadEnd { finished, timedOut, stopped, failed };

// A read of count bytes behind the read-ahead with the time-outs set for
// timeout (a total time-out in real ms, or kFirstBytes for ms real ms);
// meanwhile the writes move along. The bytes it read join the read-ahead
// however it ends.
ReadEnd awaitBytes(SerialPort& port, HANDLE stopHandle, DWORD count, DWORD timeout, DWORD ms) {
  if (!setReadTimeout(port, timeout)) return ReadEnd::failed;
  if (!startRead(port, port.readAhead + port.readAheadLength, count)) return ReadEnd::failed;
  OVERLAPPED* ov = readRecord(port);
  // A read with a time-out ends by it; the wait allows the driver a bound
  // more. A first-bytes read has none: the wait ends it.
  std::uint64_t until = realMs() + (timeout == kFirstBytes ? ms : timeout + boundMs());
  for (;;) {
    if (finished(ov)) {
      port.readAheadLength += collectRead(port, false);
      return ReadEnd::finished;
    }
    HANDLE handles[3] = {readEvent(port)};
    DWORD n = 1;
    DWORD stopSlot = 0;  // none: slot 0 is the read's
    if (stopHandle != nullptr) {
      stopSlot = n;
      handles[n++] = stopHandle;
    }
    DWORD writeSlot = 0;
    if (port.writePending) {
      writeSlot = n;
      handles[n++] = writeEvent(port);
    }
    std::uint64_t now = realMs();
    DWORD r = WaitForMultipleObjects(n, handles, FALSE, now < until ? static_cast<DWORD>(until - now) : 0);
    if (stopSlot != 0 && r == WAIT_OBJECT_0 + stopSlot) {
      port.readAheadLength += abortRead(port);
      return ReadEnd::stopped;
    }
    if (r == WAIT_OBJECT_0) {
      if (!finished(ov)) ResetEvent(handles[0]);
    } else if (writeSlot != 0 && r == WAIT_OBJECT_0 + writeSlot) {
      if (finished(writeRecord(port))) {
        pumpWrites(port);
      } else {
        ResetEvent(handles[writeSlot]);
      }
      if (port.gone.load()) {
        port.readAheadLength += abortRead(port);
        return ReadEnd::finished;
      }
    } else if (!finished(ov)) {
      // The wait's time is up (a first-bytes read), the driver kept the read
      // past its time-out, or the wait failed.
      port.readAheadLength += abortRead(port);
      return r == WAIT_TIMEOUT ? ReadEnd::timedOut : ReadEnd::failed;
    }
  }
}

// Wine's own export, absent on Windows.
bool runsUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// No port to wait on: only the stop event or time end the wait.
WaitResult waitWithoutPort(HANDLE stopHandle, std::uint32_t ms) {
  if (stopHandle == nullptr) {
    Sleep(realWait(ms));
    return WaitResult::timedOut;
  }
  return WaitForSingleObject(stopHandle, realWait(ms)) == WAIT_OBJECT_0 ? WaitResult::stopped
                                                                        : WaitResult::timedOut;
}

}  // namespace

// Takes over a handle opened elsewhere (a call's port) in a fresh state.
void adoptHandle(SerialPort& port, void* handle) {
  port.handle = handle;
  port.state = handle == INVALID_HANDLE_VALUE || handle == nullptr ? HandleState::invalid : HandleState::open;
  port.writePending = false;
  port.writeInFlight = 0;
  port.writeQueued = 0;
  port.writePiece = 0;
  port.readTimeoutMs = 0;
  port.readsFirstBytes = runsUnderWine();
  port.readAheadLength = 0;
  port.gone.store(false);
}

void buildDevicePath(char* out, std::size_t capacity, const char* portName) {
  std::snprintf(out, capacity, "\\\\.\\%s", portName);
}

bool openDevice(SerialPort& port, const char* devicePath) {
  HANDLE h = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  adoptHandle(port, h);
  return isOpen(port);
}

bool setTimeouts(SerialPort& port) {
  if (!isOpen(port)) return false;
  // Writes have no time-out; reads end when all they ask for is there or
  // their time is up (each wait sets its own).
  port.readTimeoutMs = 0;
  return setReadTimeout(port, boundMs());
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
  // About 100 ms of line time per write piece.
  std::uint32_t piece = s.baudRate / 100;
  port.writePiece = piece < 64 ? 64 : piece > kWriteCopySize ? kWriteCopySize : piece;
  return SetCommState(handleOf(port), &dcb) != 0;
}

void setQueueSizes(SerialPort& port) {
  if (isOpen(port)) SetupComm(handleOf(port), kQueueSize, kQueueSize);
}

bool setEventMask(SerialPort& port) {
  return isOpen(port) && SetCommMask(handleOf(port), EV_RXCHAR) != 0;
}

bool ensureIoEvent(SerialPort& port) {
  if (port.ioEvent == nullptr) port.ioEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (port.readEvent == nullptr) port.readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return port.ioEvent != nullptr && port.readEvent != nullptr;
}

void closePort(SerialPort& port) {
  if (isOpen(port) && canOverlap(port)) {
    // Bytes already handed over get a moment to leave, as they would from
    // the driver's queue; a write still going then ends before the record
    // serves the next open.
    drainWrites(port, boundMs());
    abortWrite(port);
  }
  if (isOpen(port)) CloseHandle(handleOf(port));
  adoptHandle(port, nullptr);
  port.state = HandleState::none;
}

bool lineGone(const SerialPort& port) { return port.gone.load(); }

std::int32_t inputCount(SerialPort& port) {
  if (!isOpen(port)) return 0;
  if (canOverlap(port)) pumpWrites(port);
  return static_cast<std::int32_t>(port.readAheadLength) + queuedInput(port);
}

std::int32_t queuedInputCount(const SerialPort& port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!isOpen(port) || !ClearCommError(handleOf(port), &errors, &status)) return 0;
  return static_cast<std::int32_t>(status.cbInQue);
}

std::uint32_t readWaiting(SerialPort& port, std::uint8_t* buffer, std::uint32_t max) {
  // A line gone still gives up what it had already received.
  if (!canOverlap(port) || max == 0) return 0;
  pumpWrites(port);
  std::uint32_t got = port.readAheadLength < max ? port.readAheadLength : max;
  if (got > 0) {
    std::memcpy(buffer, port.readAhead, got);
    port.readAheadLength -= got;
    if (port.readAheadLength > 0) std::memmove(port.readAhead, port.readAhead + got, port.readAheadLength);
  }
  // What a wait read goes first and alone: each read is a call into the
  // system (under Wine a round trip to its server or more), and the bytes
  // behind it are taken by the next call, often a wait's own read.
  if (got > 0) return got;
  // Only what is already waiting: a read for more would wait for it.
  std::int32_t waiting = queuedInput(port);
  std::uint32_t want = waiting <= 0 ? 0 : static_cast<std::uint32_t>(waiting);
  if (want > max - got) want = max - got;
  if (want > 0) {
    DWORD n = readQueued(port, buffer + got, want);
    got += n < want ? n : want;
  }
  return got;
}

std::uint32_t writeSome(SerialPort& port, const std::uint8_t* data, std::uint32_t count) {
  if (!canOverlap(port) || count == 0 || port.gone.load()) return 0;
  pumpWrites(port);
  if (port.gone.load()) return 0;
  std::uint32_t room = kWriteCopySize - port.writeQueued;
  std::uint32_t n = count < room ? count : room;
  std::memcpy(port.writeCopy + port.writeQueued, data, n);
  port.writeQueued += n;
  pumpWrites(port);
  return n;
}

WaitResult waitForRoom(SerialPort& port, Event* stop, std::uint32_t ms) {
  HANDLE stopHandle = stopHandleOf(stop);
  if (!canOverlap(port)) return waitWithoutPort(stopHandle, ms);
  std::uint64_t deadline = nowMs() + ms;
  for (;;) {
    pumpWrites(port);
    if (port.gone.load()) return WaitResult::gone;
    if (port.writeQueued < kWriteCopySize) return WaitResult::room;
    // The copy is full, so a write is in progress: its end frees room.
    std::uint64_t now = nowMs();
    if (now >= deadline) return WaitResult::timedOut;
    HANDLE handles[2] = {writeEvent(port), stopHandle};
    DWORD r = WaitForMultipleObjects(stopHandle != nullptr ? 2 : 1, handles, FALSE,
                                     realWait(static_cast<std::uint32_t>(deadline - now)));
    if (r == WAIT_OBJECT_0 + 1) return WaitResult::stopped;
    if (r != WAIT_OBJECT_0) return WaitResult::timedOut;
    if (!finished(writeRecord(port))) ResetEvent(handles[0]);
  }
}

void finishWrites(SerialPort& port, std::uint32_t ms) {
  if (!canOverlap(port)) return;
  // Keep draining while the line takes bytes (each piece written shows it
  // does); stop when it takes nothing within the bound.
  for (;;) {
    pumpWrites(port);
    if (!port.writePending) return;
    if (!waitFinished(writeEvent(port), writeRecord(port), engineToRealMs(ms))) return;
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
  // is taken in so that the record is free.
  PurgeComm(handleOf(port), PURGE_TXABORT | PURGE_TXCLEAR);
  if (canOverlap(port)) abortWrite(port);
  port.writeInFlight = 0;
  port.writeQueued = 0;
}

void purgeInput(SerialPort& port) {
  port.readAheadLength = 0;
  // With nothing waiting there is nothing to purge: a purge is a call into
  // the system (under Wine a round trip to its server), and some senders
  // purge before every packet.
  if (isOpen(port) && queuedInput(port) > 0) PurgeComm(handleOf(port), PURGE_RXCLEAR);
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
  HANDLE stopHandle = stopHandleOf(stop);
  if (!canOverlap(port)) return waitWithoutPort(stopHandle, ms);
  std::uint64_t deadline = nowMs() + ms;
  std::uint32_t wanted = atLeast < 1 ? 1 : atLeast > kWakeCountLimit ? kWakeCountLimit : atLeast;
  bool timeUp = false;
  for (;;) {
    pumpWrites(port);
    std::uint32_t have = port.readAheadLength + static_cast<std::uint32_t>(queuedInput(port));
    if (have >= wanted) return WaitResult::input;
    if (port.gone.load()) return have > 0 ? WaitResult::input : WaitResult::gone;
    std::uint64_t now = nowMs();
    // A read that had all the time left ended by it: the two clocks need not
    // agree to the millisecond.
    if (timeUp || now >= deadline) return WaitResult::timedOut;
    DWORD left = realWait(static_cast<std::uint32_t>(deadline - now));
    // Under Wine a wait for a few bytes takes all that came with them in one
    // read (a read of the count would leave the rest to a second read); a
    // longer wait reads its count, a piece at a time inside Wine.
    bool firstBytes = wanted <= kFirstBytesWait && port.readsFirstBytes;
    DWORD timeout = firstBytes ? kFirstBytes : readTimeoutFor(left);
    DWORD count = firstBytes ? kReadAheadSize - port.readAheadLength : wanted - port.readAheadLength;
    ReadEnd end = awaitBytes(port, stopHandle, count, timeout, left);
    timeUp = end == ReadEnd::timedOut || (!firstBytes && timeout == left);
    if (end == ReadEnd::stopped) return WaitResult::stopped;
    if (end == ReadEnd::failed && !port.gone.load()) {
      // A read the port refuses (but not as gone) must not turn the wait into
      // a loop: the rest of the time is spent on the stop event.
      now = nowMs();
      if (now < deadline &&
          waitWithoutPort(stopHandle, static_cast<std::uint32_t>(deadline - now)) == WaitResult::stopped) {
        return WaitResult::stopped;
      }
      return inputCount(port) >= static_cast<std::int32_t>(wanted) ? WaitResult::input : WaitResult::timedOut;
    }
  }
}

}  // namespace quillon::platform
