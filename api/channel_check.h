// The channel-ID check that comes first in every per-channel export.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::api {

// Only the low 16 bits count. An invalid ID leaves its message in the
// general text (its selector, ID + 1, never falls in 1..8) and gives null.
inline Channel* checkedChannel(int channel) noexcept {
  std::uint16_t id = static_cast<std::uint16_t>(channel);
  if (id >= kChannelCount) {
    setFeedback(static_cast<std::uint16_t>(id + 1), "Communication channel ID is not valid.");
    return nullptr;
  }
  return &channelTable().channels[id];
}

// GetFeedback: channel 0..7 its own text, anything else the general text.
inline int takeFeedback(int channel, char* buffer) noexcept {
  std::uint16_t id = static_cast<std::uint16_t>(channel);
  ChannelTable& table = channelTable();
  return id < kChannelCount ? table.channels[id].feedback.take(buffer) : table.generalFeedback.take(buffer);
}

}  // namespace quillon::api
