#include "api/load_state.h"

#include <memory>

#include "channel/channel.h"
#include "modem/session.h"
#include "modem/telephony.h"
#include "platform/thread.h"
#include "serial/port.h"

namespace quillon::api {

InUse inUse() noexcept {
  InUse used{};
  for (int i = 0; i < kChannelCount; ++i) {
    const Channel& ch = channelTable().channels[i];
    // A worker past its last protocol step (status 6) only lets its last
    // bytes leave; whoever closes the port waits for that.
    if (ch.xfer.busy.load() != 0 && ch.xfer.xferStatus.load() != kXferComplete) {
      used.transfers |= static_cast<std::uint8_t>(1u << i);
    }
    if (ch.portState.portOpen.load() != 0) used.ports |= static_cast<std::uint8_t>(1u << i);
  }
  used.telephony = modem::session().tapiInitialized != 0;
  return used;
}

void resetToLoadState() noexcept {
  ChannelTable& table = channelTable();
  // ClosePort stops a transfer and joins its threads (also those of one that
  // ended by itself), and releases a handle an open that failed half-way held.
  for (Channel& ch : table.channels) serial::closePort(ch);
  if (modem::session().tapiInitialized != 0) modem::closeTapi();

  for (Channel& ch : table.channels) {
    platform::Event stopEvent = ch.xfer.stopEvent;
    std::destroy_at(&ch);
    std::construct_at(&ch);
    ch.xfer.stopEvent = stopEvent;
  }
  table.generalFeedback.clear();
  std::destroy_at(&modem::session());
  std::construct_at(&modem::session());
  platform::setTimeScale(0);
}

}  // namespace quillon::api
