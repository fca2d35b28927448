// The engine-time factor. It is the one piece of process-wide state outside
// the channel table and the telephony session: a test hook, 1 in production.
#include <atomic>

#include "platform/thread.h"

namespace quillon::platform {
namespace {
constinit std::atomic<std::uint32_t> scale{0};  // 0 reads as 1
}

void setTimeScale(std::uint32_t factor) { scale.store(factor); }

std::uint32_t timeScale() {
  std::uint32_t s = scale.load(std::memory_order_relaxed);
  return s == 0 ? 1 : s;
}

}  // namespace quillon::platform
