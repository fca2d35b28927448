#include "channel/channel.h"

namespace quillon {
namespace {

// Constant-initialised: no code runs at load, and every byte starts at zero.
constinit ChannelTable table{};

}  // namespace

ChannelTable& channelTable() noexcept { return table; }

int channelIndex(const Channel& channel) noexcept {
  return static_cast<int>(&channel - table.channels);
}

void setFeedback(int selector, std::initializer_list<std::string_view> message) noexcept {
  std::uint16_t s = static_cast<std::uint16_t>(selector);
  if (s >= 1 && s <= kChannelCount) {
    table.channels[s - 1].feedback.set(message);
  } else {
    table.generalFeedback.set(message);
  }
}

}  // namespace quillon
