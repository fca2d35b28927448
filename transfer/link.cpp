#include "transfer/link.h"

#include <cstring>

#include "platform/thread.h"
#include "transfer/await.h"

namespace quillon::link {
namespace {

std::int32_t clampCount(std::int32_t offset, std::int32_t count) {
  if (offset < 0 || count <= 0 || offset >= kBufferSize) return 0;
  return count > kBufferSize - offset ? kBufferSize - offset : count;
}

// The bound of a write that is not the worker's own: raw data, a stop's
// cancel sequence.
constexpr std::uint64_t kWriteBoundMs = 500;
// How late a stalled write looks at the watchdog's flag, at most.
constexpr std::uint32_t kStallSliceMs = 500;

std::uint32_t writeUntil(Channel& ch, const std::uint8_t* data, std::uint32_t count, std::uint64_t deadline) {
  platform::SerialPort& port = ch.portState.port;
  std::uint32_t done = 0;
  for (;;) {
    done += platform::writeSome(port, data + done, count - done);
    if (done == count) return done;
    std::uint64_t now = platform::nowMs();
    if (now >= deadline) return done;
    if (platform::waitForRoom(port, nullptr, static_cast<std::uint32_t>(deadline - now)) ==
        platform::WaitResult::gone) {
      return done;
    }
  }
}

// The line takes no more for now. The wait counts as waiting for the peer:
// a line that moves again loses nothing, one that never does ends in the
// usual give-up. While the worker was not already waiting for an answer,
// every byte the line takes shows the peer alive and starts the count anew.
void waitForLine(Channel& ch, const std::uint8_t* data, std::uint32_t count) {
  platform::SerialPort& port = ch.portState.port;
  bool wasWaiting = ch.timeouts.waitingForPeer.load() != 0;
  if (!wasWaiting) transfer::beginWait(ch);
  while (count > 0) {
    platform::WaitResult r =
        platform::waitForRoom(port, &ch.xfer.stopEvent, transfer::waitBeforeFlagMs(ch, kStallSliceMs));
    if (r == platform::WaitResult::stopped || r == platform::WaitResult::gone || stopRequested(ch)) return;
    std::uint32_t taken = platform::writeSome(port, data, count);
    data += taken;
    count -= taken;
    if (taken > 0 && !wasWaiting) transfer::resetTick(ch);
    if (count > 0 && transfer::checkTimeout(ch) == transfer::Timeout::giveUp) {
      ch.link.writeAbandoned = true;
      return;
    }
  }
  if (!wasWaiting) transfer::peerAnswered(ch);
}

}  // namespace

void purgeInput(Channel& ch) noexcept { platform::purgeInput(ch.portState.port); }

std::int32_t inputCount(Channel& ch) noexcept {
  if (ch.portState.portOpen.load() == 0) return 0;
  return platform::inputCount(ch.portState.port);
}

std::int32_t readNow(Channel& ch, std::int32_t n) noexcept {
  if (n <= 0) return 0;
  if (n > kBufferSize) n = kBufferSize;
  return static_cast<std::int32_t>(
      platform::readWaiting(ch.portState.port, ch.link.rxScratch, static_cast<std::uint32_t>(n)));
}

std::int32_t readChunk(Channel& ch, std::int32_t offset, std::int32_t count) noexcept {
  std::int32_t n = clampCount(offset, count);
  if (n == 0) return 0;
  return static_cast<std::int32_t>(
      platform::readWaiting(ch.portState.port, ch.link.rxChunk + offset, static_cast<std::uint32_t>(n)));
}

void transmit(Channel& ch, Bytes bytes) noexcept {
  if (stopRequested(ch) || ch.link.writeAbandoned) return;
  if (bytes.empty()) return;
  const std::uint8_t* data = bytes.data();
  std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  // The worker's own conversation waits for the line as long as the
  // transfer lives; its cancel sequence, once it is giving up, does not.
  if (!platform::isCurrentThread(ch.xfer.workerThread) || ch.xfer.cancelRequested.load() != 0) {
    writeUntil(ch, data, length, platform::nowMs() + kWriteBoundMs);
    return;
  }
  std::uint32_t taken = platform::writeSome(ch.portState.port, data, length);
  if (taken < length) waitForLine(ch, data + taken, length - taken);
}

void discardUnsent(Channel& ch) noexcept { platform::discardUnsent(ch.portState.port); }

std::uint32_t transmitUntil(Channel& ch, Bytes bytes, std::uint64_t deadline) noexcept {
  if (stopRequested(ch)) return 0;
  if (bytes.empty()) return 0;
  return writeUntil(ch, bytes.data(), static_cast<std::uint32_t>(bytes.size()), deadline);
}

std::int32_t readFile(Channel& ch, std::uint8_t* data, std::int32_t count) noexcept {
  if (count <= 0) return 0;
  return platform::readFile(ch.xfer.fileHandle, data, count);
}

std::int32_t writeFile(Channel& ch, const std::uint8_t* data, std::int32_t count) noexcept {
  if (applicationStopped(ch) || count <= 0) return 0;
  return platform::writeFile(ch.xfer.fileHandle, data, count);
}

std::int32_t readFileBlock(Channel& ch, std::uint8_t (&buffer)[kBufferSize], std::int32_t offset,
                           std::int32_t count) noexcept {
  return readFile(ch, buffer + offset, clampCount(offset, count));
}

std::int32_t writeFileBlock(Channel& ch, const std::uint8_t (&buffer)[kBufferSize], std::int32_t offset,
                            std::int32_t count) noexcept {
  return writeFile(ch, buffer + offset, clampCount(offset, count));
}

std::int32_t formatDecimal(char* text, std::int32_t value) noexcept {
  std::uint32_t v = value < 0 ? 0u : static_cast<std::uint32_t>(value);
  std::int32_t length = 0;
  do {
    text[length++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  text[length] = '\0';
  for (std::int32_t i = 0, j = length - 1; i < j; ++i, --j) {
    char t = text[i];
    text[i] = text[j];
    text[j] = t;
  }
  return length;
}

namespace {

// How long the byte readers wait for a byte: 101 polls of 10 ms.
constexpr std::uint64_t kByteWaitMs = 1010;

bool dropped(const ReadAhead& how, std::uint8_t b) {
  return how.dropFlowControl && isFlowControl(b);
}

}  // namespace

std::int32_t readAheadByte(Channel& ch, const ReadAhead& how, std::uint32_t atLeast) noexcept {
  LinkBuffers& l = ch.link;
  std::uint64_t deadline = 0;
  for (;;) {
    while (l.rxPos < l.rxLen) {
      std::uint8_t b = l.rxChunk[l.rxPos++];
      l.rxScratch[0] = b;
      if (!dropped(how, b)) return b;
    }
    if (stopRequested(ch)) return kNoByte;
    // A read that filled the chunk most likely left more waiting: read
    // again before waiting, which at full speed saves a wait per chunk.
    if (l.rxLen == how.chunkLimit) {
      l.rxLen = readChunk(ch, 0, how.chunkLimit);
      l.rxPos = 0;
      if (l.rxLen > 0) continue;
    }
    if (deadline == 0) deadline = byteDeadline();
    if (!fillReadAhead(ch, how, atLeast, deadline)) return kNoByte;
  }
}

std::uint64_t byteDeadline() noexcept { return platform::nowMs() + kByteWaitMs; }

bool fillReadAhead(Channel& ch, const ReadAhead& how, std::uint32_t atLeast, std::uint64_t deadline) noexcept {
  LinkBuffers& l = ch.link;
  std::int32_t kept = l.rxLen > l.rxPos ? l.rxLen - l.rxPos : 0;
  if (kept > 0 && l.rxPos > 0) std::memmove(l.rxChunk, l.rxChunk + l.rxPos, static_cast<std::size_t>(kept));
  l.rxPos = 0;
  l.rxLen = kept;
  std::int32_t room = kBufferSize - kept < how.chunkLimit ? kBufferSize - kept : how.chunkLimit;
  for (;;) {
    if (stopRequested(ch)) return false;
    std::uint64_t now = platform::nowMs();
    if (now >= deadline) return false;
    platform::WaitResult r = waitForInput(ch, static_cast<std::uint32_t>(deadline - now), atLeast > 1 ? atLeast : 1);
    if (r == platform::WaitResult::stopped) return false;
    std::int32_t n = readChunk(ch, kept, room);
    if (n > 0) {
      l.rxLen = kept + n;
      return true;
    }
    // A line that reports input but yields none (hung up) must not spin.
    if (r == platform::WaitResult::input) pause(ch, 10);
  }
}

bool readAheadWaiting(Channel& ch, const ReadAhead& how) noexcept {
  LinkBuffers& l = ch.link;
  for (;;) {
    if (l.rxPos >= l.rxLen) {
      std::int32_t waiting = inputCount(ch);
      if (waiting <= 0) return false;
      l.rxLen = readChunk(ch, 0, waiting < how.chunkLimit ? waiting : how.chunkLimit);
      l.rxPos = 0;
      if (l.rxLen <= 0) return false;
    }
    if (!dropped(how, l.rxChunk[l.rxPos])) return true;
    l.rxScratch[0] = l.rxChunk[l.rxPos++];
  }
}

platform::WaitResult waitForInput(Channel& ch, std::uint32_t ms, std::uint32_t atLeast) noexcept {
  if (stopRequested(ch)) return platform::WaitResult::stopped;
  if (ch.portState.portOpen.load() == 0) {
    // A port closed under the transfer has no input: only time or a stop ends the wait.
    return platform::waitEvent(ch.xfer.stopEvent, ms) ? platform::WaitResult::stopped
                                                       : platform::WaitResult::timedOut;
  }
  platform::WaitResult r = platform::waitForInput(ch.portState.port, &ch.xfer.stopEvent, ms, atLeast);
  // A line gone ends the routine as a stop does.
  return r == platform::WaitResult::gone ? platform::WaitResult::stopped : r;
}

void pause(Channel& ch, std::uint32_t ms) noexcept {
  if (stopRequested(ch)) return;
  platform::waitEvent(ch.xfer.stopEvent, ms);
}

bool stopRequested(const Channel& ch) noexcept { return applicationStopped(ch) || lineGone(ch); }

bool applicationStopped(const Channel& ch) noexcept { return ch.xfer.stopRequested.load() != 0; }

bool lineGone(const Channel& ch) noexcept { return platform::lineGone(ch.portState.port); }

}  // namespace quillon::link
