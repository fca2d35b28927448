// The one owner of a channel's lifecycle for the length of an application
// call (Lifecycle, channel.h). A second call on the same channel waits until
// the first has handed the channel back, so that exactly one of them joins a
// worker, closes a port or opens one, and the other finds it done. Calls on
// different channels never meet here.
#pragma once

#include "channel/channel.h"

namespace quillon {

class ChannelHold {
 public:
  // Waits until no other call holds the channel, then holds it.
  explicit ChannelHold(Channel& ch) noexcept;
  // Holds the channel only if no other call does; held() says which.
  struct IfFree {};
  ChannelHold(Channel& ch, IfFree) noexcept;
  ~ChannelHold();
  ChannelHold(const ChannelHold&) = delete;
  ChannelHold& operator=(const ChannelHold&) = delete;

  bool held() const noexcept { return held_; }

 private:
  Channel& ch_;
  bool held_;
};

}  // namespace quillon
