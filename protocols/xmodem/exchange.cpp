#include "protocols/xmodem/exchange.h"

#include "platform/thread.h"
#include "protocols/wire/xmodem.h"
#include "transfer/link.h"

namespace quillon::xmodem {
namespace {
constexpr std::uint64_t kCancelGraceMs = 200;
}

XmodemState startingState(std::uint8_t protocol) noexcept {
  MemberSettings m = settingsFor(protocol);
  XmodemState x{};
  x.protocol = protocol;
  x.blockSize = m.blockSize;
  x.startChar = m.startChar;
  x.checkLength = m.checkLength;
  x.sizeLimit = -1;
  return x;
}

std::int32_t readWaiting(Channel& ch) noexcept { return link::readNow(ch, kBufferSize); }

void sendControl(Channel& ch, std::uint8_t first) noexcept {
  ch.link.txBuffer[0] = first;
  link::transmit(ch, 0, 1);
}

void sendControl(Channel& ch, std::uint8_t first, std::uint8_t second) noexcept {
  ch.link.txBuffer[0] = first;
  ch.link.txBuffer[1] = second;
  link::transmit(ch, 0, 2);
}

bool peerCancelled(Channel& ch, std::int32_t n) noexcept {
  const std::uint8_t* rx = ch.link.rxScratch;
  std::int32_t run = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    run = rx[i] == kCan ? run + 1 : 0;
    if (run >= 5) return true;
  }
  if (run == 0) return false;
  std::uint64_t deadline = platform::nowMs() + kCancelGraceMs;
  while (run < 5) {
    if (platform::nowMs() >= deadline) return false;
    if (link::waitForInput(ch, 10) == platform::WaitResult::stopped) return false;
    std::int32_t waiting = link::inputCount(ch);
    if (waiting <= 0) continue;
    std::int32_t got = link::readNow(ch, waiting < 5 - run ? waiting : 5 - run);
    for (std::int32_t i = 0; i < got; ++i) {
      if (rx[i] != kCan) return false;
      ++run;
    }
  }
  return true;
}

Settled settleAnswers(Channel& ch, std::uint32_t quietMs) noexcept {
  std::uint64_t start = platform::nowMs();
  std::uint64_t lastInput = start;
  for (;;) {
    std::uint64_t now = platform::nowMs();
    if (now - lastInput >= quietMs || now - start >= kSettleLimitMs) return Settled::quiet;
    std::uint64_t quietLeft = quietMs - (now - lastInput);
    if (link::waitForInput(ch, static_cast<std::uint32_t>(quietLeft)) == platform::WaitResult::stopped) {
      return Settled::end;
    }
    std::int32_t n = link::inputCount(ch) > 0 ? readWaiting(ch) : 0;
    if (n <= 0) continue;
    lastInput = platform::nowMs();
    if (peerCancelled(ch, n)) return Settled::cancelled;
  }
}

void sendEndOfBatch(Channel& ch) noexcept {
  std::int32_t length = buildEndOfBatch(ch.link.txBuffer);
  link::transmit(ch, 0, length);
}

}  // namespace quillon::xmodem
