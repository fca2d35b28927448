/*
 * Passes a channel between callers through its held flag; the mutex guards just each look at or
 * change of that flag, not the caller's work.
 */
#include "channel/hold.h"

namespace quillon {

ChannelHold::ChannelHold(Channel& ch) noexcept : ch_(ch), held_(true) {
  Lifecycle& l = ch.lifecycle;
  platform::lock(l.lock);
  while (l.held) platform::wait(l.released, l.lock);
  l.held = true;
  platform::unlock(l.lock);
}

ChannelHold::ChannelHold(Channel& ch, IfFree) noexcept : ch_(ch), held_(false) {
  Lifecycle& l = ch.lifecycle;
  platform::lock(l.lock);
  if (!l.held) {
    l.held = true;
    held_ = true;
  }
  platform::unlock(l.lock);
}

ChannelHold::~ChannelHold() {
  // An IfFree attempt that failed must not release another call's hold.
  if (!held_) return;
  Lifecycle& l = ch_.lifecycle;
  platform::lock(l.lock);
  l.held = false;
  platform::wakeAll(l.released);
  platform::unlock(l.lock);
}

}  // namespace quillon
