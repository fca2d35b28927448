/*
 * Stands in for the serial port with a cursor over a caller's buffer, while writes are counted as
 * sent and dropped. A feed call sets the buffer and the cursor; the platform's count, read and
 * wait calls then all go through left(), which opens the next arrival when the current one is used
 * up. This state is global, so there is one line whichever port is passed.
 */
#include "fuzz/fake_line.h"

#include <cstring>

#include "platform/serial_port.h"
#include "platform/thread.h"

namespace quillon {
namespace {

const std::uint8_t* lineData = nullptr;
std::size_t lineSize = 0;
std::size_t linePos = 0;
// The end of what has arrived: all of the input, or the current arrival.
std::size_t arrivedEnd = 0;
bool inArrivals = false;
bool dryEndsWait = false;

// Once an arrival has been read, the next one comes.
void nextArrival() {
  // A loop, because a zero length byte makes an empty arrival that must be stepped over. The
  // length byte itself is never delivered.
  while (inArrivals && linePos == arrivedEnd && arrivedEnd < lineSize) {
    std::uint8_t code = lineData[arrivedEnd];
    // Code 5 announces 5 bytes, 130 announces 192 and 255 announces 8192.
    std::size_t length = code < 128 ? code : static_cast<std::size_t>(code - 127) * 64;
    linePos = arrivedEnd + 1;
    // A last arrival that promises more than remains is cut at the end of the input.
    arrivedEnd = linePos + length < lineSize ? linePos + length : lineSize;
  }
}

std::size_t left() {
  nextArrival();
  return arrivedEnd - linePos;
}

}  // namespace

namespace fuzzing {

void feedLine(const std::uint8_t* data, std::size_t size) {
  lineData = data;
  lineSize = size;
  linePos = 0;
  arrivedEnd = size;
  inArrivals = false;
}

void feedArrivals(const std::uint8_t* data, std::size_t size) {
  // Has to come first, since it turns arrivals off and marks all input as arrived. With the end
  // then back at 0, the first call to left() reads the first length byte.
  feedLine(data, size);
  arrivedEnd = 0;
  inArrivals = true;
}

void giveUpWhenDry(bool on) { dryEndsWait = on; }

Channel& freshChannel() {
  // The static initialiser sets the time scale once per process; the channel fields below are
  // reset on every call.
  static bool once = [] {
    platform::setTimeScale(100000);
    return true;
  }();
  (void)once;
  Channel& ch = channelTable().channels[0];
  ch.portState.portOpen.store(1);
  ch.portState.port.state = platform::HandleState::open;
  ch.link.rxPos = 0;
  ch.link.rxLen = 0;
  ch.link.rxDataLen = 0;
  ch.xfer.stopRequested.store(0);
  ch.xfer.cancelRequested.store(0);
  return ch;
}

}  // namespace fuzzing

namespace platform {

void buildDevicePath(char* out, std::size_t capacity, const char* portName) {
  std::strncpy(out, portName, capacity - 1);
  out[capacity - 1] = '\0';
}
bool openDevice(SerialPort& port, const char*) {
  port.state = HandleState::open;
  return true;
}
bool setTimeouts(SerialPort&) { return true; }
bool configure(SerialPort&, const LineSettings&) { return true; }
void setQueueSizes(SerialPort&) {}
bool setEventMask(SerialPort&) { return true; }
bool ensureIoEvent(SerialPort&) { return true; }
void closePort(SerialPort& port) { port.state = HandleState::none; }

std::int32_t inputCount(SerialPort&) {
  std::size_t n = left();
  return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(n);
}

std::uint32_t readWaiting(SerialPort&, std::uint8_t* buffer, std::uint32_t max) {
  // A read stops at the end of the current arrival even when max is larger. The second call to
  // left() changes nothing, as the first has already opened any arrival there is.
  std::size_t n = left() < max ? left() : max;
  if (n > 0) std::memcpy(buffer, lineData + linePos, n);
  linePos += n;
  return static_cast<std::uint32_t>(n);
}

bool lineGone(const SerialPort&) { return false; }
// Reports the full count as written, so a sender never sees a partial write.
std::uint32_t writeSome(SerialPort&, const std::uint8_t*, std::uint32_t count) { return count; }
WaitResult waitForRoom(SerialPort&, Event*, std::uint32_t) { return WaitResult::room; }
void finishWrites(SerialPort&, std::uint32_t) {}
void dropUnsentWrites(SerialPort&) {}
void discardUnsent(SerialPort&) {}
void purgeInput(SerialPort&) {}  // kept: the input is all the fuzzer has
bool escapeFunction(SerialPort&, std::uint32_t) { return true; }
bool modemStatus(SerialPort&, std::uint32_t& bits) {
  bits = 0;
  return true;
}

// A line that has run dry stays silent: the wait ends as a time-out at once.
WaitResult waitForInput(SerialPort&, Event*, std::uint32_t, std::uint32_t) {
  // Asking may itself open the next arrival, so a wait fails only when no input bytes remain.
  if (left() > 0) return WaitResult::input;
  if (dryEndsWait) {
    Timeouts& t = channelTable().channels[0].timeouts;
    t.timeoutTick.store(60);
    t.timeoutFlag.store(1);
  }
  return WaitResult::timedOut;
}

}  // namespace platform
}  // namespace quillon
