#include "channel/hold.h"
#include "platform/thread.h"
#include "serial/port.h"
#include "transfer/link.h"
#include "transfer/session.h"

namespace quillon::serial {

namespace {

// The bound of one SendData call, as of every port wait.
constexpr std::uint64_t kSendBoundMs = 500;

constexpr char kPortInTransfer[] = "A file transfer is using the port: no data was moved.";

// Raw data during a transfer would share the worker's buffers and break
// its stream: it is refused until the transfer has ended. One that ended by
// itself is joined here, so the port is the application's again. The
// caller holds the channel.
bool transferOwnsPort(Channel& ch) {
  transfer::reapFinished(ch);
  return transfer::threadsOnChannel(ch);
}

}  // namespace

int inputDataCount(Channel& ch) noexcept {
  // A poll must not wait behind a close or an open of the port: while one
  // runs, nothing can be read from it anyway.
  ChannelHold hold(ch, ChannelHold::IfFree{});
  if (!hold.held()) return 0;
  // A user interface may poll the count during a transfer: the worker's
  // buffers are left alone, only the system's queue is counted.
  if (transfer::threadsOnChannel(ch)) return platform::queuedInputCount(ch.portState.port);
  int n = link::inputCount(ch);
  if (n == 0 && link::lineGone(ch)) transfer::reportGoneLine(ch);
  return n;
}

int sendData(Channel& ch, const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent) noexcept {
  // More than one buffer's worth goes out in pieces, in order, all within
  // one bound: a line that takes less meanwhile gets less, and the caller
  // is told how much, not the length it asked for.
  ChannelHold hold(ch);
  if (transferOwnsPort(ch)) {
    *sent = 0;
    setFeedback(ch, kPortInTransfer);
    return 1;
  }
  std::uint64_t deadline = platform::nowMs() + kSendBoundMs;
  std::uint32_t done = 0;
  while (done < length) {
    std::uint32_t n = length - done;
    if (n > static_cast<std::uint32_t>(kBufferSize)) n = kBufferSize;
    std::uint32_t taken = link::transmitUntil(ch, {data + done, n}, deadline);
    done += taken;
    if (taken < n) break;
  }
  *sent = done;
  if (done < length) {
    if (link::lineGone(ch)) {
      transfer::reportGoneLine(ch);
    } else {
      char took[12];
      char asked[12];
      link::formatDecimal(took, static_cast<std::int32_t>(done));
      link::formatDecimal(asked, static_cast<std::int32_t>(length));
      setFeedback(ch, {"The line took only ", took, " of ", asked,
                                 " bytes within 500 ms; the rest was not sent."});
    }
  }
  return 1;
}

int receiveData(Channel& ch, std::uint8_t* buffer, std::uint32_t maximum, std::uint32_t* received) noexcept {
  ChannelHold hold(ch);
  if (transferOwnsPort(ch)) {
    *received = 0;
    setFeedback(ch, kPortInTransfer);
    return 1;
  }
  *received = platform::readWaiting(ch.portState.port, buffer, maximum);
  if (*received == 0 && link::lineGone(ch)) transfer::reportGoneLine(ch);
  return 1;
}

int escapeCommFunc(Channel& ch, std::uint32_t code) noexcept {
  ChannelHold hold(ch);
  platform::escapeFunction(ch.portState.port, code);
  return 1;
}

int commStatus(Channel& ch, std::int32_t* modemStatus) noexcept {
  ChannelHold hold(ch);
  std::uint32_t bits = 0;
  platform::modemStatus(ch.portState.port, bits);
  *modemStatus = static_cast<std::int32_t>(bits);
  return 1;
}

}  // namespace quillon::serial
