#include "protocols/xmodem/exchange.h"

#include "protocols/wire/xmodem.h"
#include "transfer/await.h"
#include "transfer/link.h"

namespace quillon::xmodem {
namespace {
constexpr std::uint64_t kCancelGraceMs = 200;
using transfer::Awaited;
using transfer::Heard;
}  // namespace

XmodemState startingState(std::uint8_t protocol) noexcept {
  MemberSettings m = settingsFor(protocol);
  XmodemState x{};
  x.protocol = protocol;
  x.blockSize = m.blockSize;
  x.startChar = m.startChar;
  x.checkLength = m.checkLength;
  // -1 stands for no announced size, since 0 is a valid size for an empty file.
  x.sizeLimit = -1;
  return x;
}

std::int32_t readWaiting(Channel& ch) noexcept { return link::readNow(ch, kBufferSize); }

void sendControl(Channel& ch, std::uint8_t first) noexcept {
  const std::uint8_t bytes[] = {first};
  link::transmit(ch, bytes);
}

void sendControl(Channel& ch, std::uint8_t first, std::uint8_t second) noexcept {
  const std::uint8_t bytes[] = {first, second};
  link::transmit(ch, bytes);
}

bool peerCancelled(Channel& ch, std::int32_t n) noexcept {
  const std::uint8_t* rx = ch.link.rxScratch;
  std::int32_t run = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    run = rx[i] == kCan ? run + 1 : 0;
    if (run >= 5) return true;
  }
  if (run == 0) return false;
  // The rest of the sequence, within a moment. The wait leaves the
  // watchdog's count to the wait around it.
  auto look = [&] {
    std::int32_t waiting = link::inputCount(ch);
    if (waiting <= 0) return Heard::nothing;
    std::int32_t got = link::readNow(ch, waiting < 5 - run ? waiting : 5 - run);
    for (std::int32_t i = 0; i < got; ++i) {
      if (rx[i] != kCan) return Heard::reply;
      ++run;
    }
    return run < 5 ? Heard::nothing : Heard::reply;
  };
  const transfer::WaitPlan plan{
      .start = transfer::Start::asIs, .sleepMs = 1, .sleepFirst = true, .until = transfer::Deadline::in(kCancelGraceMs)};
  return transfer::await(ch, plan, look) == Awaited::reply && run >= 5;
}

Settled settleAnswers(Channel& ch, std::uint32_t quietMs) noexcept {
  const transfer::Deadline limit = transfer::Deadline::in(kSettleLimitMs);
  bool cancelled = false;
  // Each read starts the quiet time again; what comes is dropped.
  auto look = [&] {
    std::int32_t n = link::inputCount(ch) > 0 ? readWaiting(ch) : 0;
    if (n <= 0) return Heard::nothing;
    cancelled = peerCancelled(ch, n);
    return Heard::reply;
  };
  for (;;) {
    if (limit.passed()) return Settled::quiet;
    const transfer::WaitPlan plan{
        .start = transfer::Start::asIs, .sleepMs = 1, .sleepFirst = true, .until = transfer::Deadline::in(quietMs)};
    switch (transfer::await(ch, plan, look)) {
      case Awaited::deadline: return Settled::quiet;
      case Awaited::reply:
        if (cancelled) return Settled::cancelled;
        continue;
      default: return Settled::end;
    }
  }
}

void sendEndOfBatch(Channel& ch) noexcept {
  std::int32_t length = buildEndOfBatch(ch.link.txBuffer);
  link::transmit(ch, link::head(ch.link.txBuffer, length));
}

}  // namespace quillon::xmodem
