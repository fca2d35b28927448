/*
 * Fixes an end on the platform clock, so repeated waits against one Deadline share it.
 */
#include "transfer/deadline.h"

#include "platform/thread.h"

namespace quillon::transfer {

Deadline Deadline::in(std::uint64_t ms) noexcept {
  Deadline d;
  d.atMs_ = platform::nowMs() + ms;
  d.set_ = true;
  return d;
}

bool Deadline::passed() const noexcept { return set_ && platform::nowMs() >= atMs_; }

std::uint32_t Deadline::leftMs() const noexcept {
  std::uint64_t now = platform::nowMs();
  if (!set_) return UINT32_MAX;
  if (now >= atMs_) return 0;
  std::uint64_t left = atMs_ - now;
  // A bare cast would keep the low 32 bits: 2^32 + 5 ms would become 5.
  return left > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(left);
}

}  // namespace quillon::transfer
