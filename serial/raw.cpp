#include <cstring>

#include "serial/port.h"
#include "transfer/link.h"

namespace quillon::serial {

int inputDataCount(Channel& ch) noexcept { return link::inputCount(ch); }

int sendData(Channel& ch, const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent) noexcept {
  // More than one buffer's worth goes out in pieces, in order.
  std::uint32_t done = 0;
  while (done < length) {
    std::uint32_t n = length - done;
    if (n > static_cast<std::uint32_t>(kBufferSize)) n = kBufferSize;
    std::memcpy(ch.link.txBuffer, data + done, n);
    link::transmit(ch, 0, static_cast<std::int32_t>(n));
    done += n;
  }
  *sent = length;
  return 1;
}

int receiveData(Channel& ch, std::uint8_t* buffer, std::uint32_t maximum, std::uint32_t* received) noexcept {
  *received = platform::readWaiting(ch.portState.port, buffer, maximum);
  return 1;
}

int escapeCommFunc(Channel& ch, std::uint32_t code) noexcept {
  platform::escapeFunction(ch.portState.port, code);
  return 1;
}

int commStatus(Channel& ch, std::int32_t* modemStatus) noexcept {
  std::uint32_t bits = 0;
  platform::modemStatus(ch.portState.port, bits);
  *modemStatus = static_cast<std::int32_t>(bits);
  return 1;
}

}  // namespace quillon::serial
