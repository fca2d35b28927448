// Small steps on the line that the XModem family's sender and receiver share.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::xmodem {

// How long a waiting loop waits for input before it looks at the watchdog's
// flag again (a sender, far from a flag, waits longer: see waitBeforeFlagMs).
// Input and a stop end the wait at once, so this bounds only how late a
// time-out is noticed, not how fast an answer is taken.
inline constexpr std::uint32_t kAnswerPollMs = 250;

// The state a run starts from: the member's block size, start character and
// check, no file, no size announced, nothing held or carried.
XmodemState startingState(std::uint8_t protocol) noexcept;

// Reads what is waiting, at most the 3000 bytes of rxScratch, in one read
// (the port is not asked first); the count.
std::int32_t readWaiting(Channel& ch) noexcept;

// Hands one or two control bytes to the port.
void sendControl(Channel& ch, std::uint8_t first) noexcept;
void sendControl(Channel& ch, std::uint8_t first, std::uint8_t second) noexcept;

// True when the n bytes just read into rxScratch hold the peer's cancel
// sequence: five CAN in a row. A read that ends in fewer CAN is completed
// from what follows within a moment, since the sequence may arrive split.
bool peerCancelled(Channel& ch, std::int32_t n) noexcept;

// Builds the end-of-batch block in txBuffer and hands it to the port.
void sendEndOfBatch(Channel& ch) noexcept;

// How long the receiver must say nothing before the sender goes on after a
// refusal, or after a block it had to send more than once, beyond the time
// a block takes on the line; after a refusal that came only after a
// receiver's time-out, at least the second one (a receiver that timed out
// in the middle of a block drains what still comes for about a second
// before it refuses again). The most such a wait may take in all.
inline constexpr std::uint32_t kSettleQuietMs = 300;
inline constexpr std::uint32_t kSettleAfterTimeoutMs = 1500;
inline constexpr std::uint32_t kSettleLimitMs = 5000;
// A refusal that takes longer than this came from a receiver's time-out.
inline constexpr std::uint64_t kSlowRefusalMs = 1000;

enum class Settled { quiet, cancelled, end };
// Drops what the receiver says until it has been quiet for quietMs
// (kSettleLimitMs at most). A line that paused delivers the copies of a
// block (resent at the receiver's refusals) one behind the other, and each
// copy gets its own answer: taken as answers to later blocks they would put
// the sender ahead of the receiver. A receiver that drains what came late
// before it refuses again is answered once, not once per refusal. cancelled:
// the receiver's cancel sequence came; end: the routine must end.
Settled settleAnswers(Channel& ch, std::uint32_t quietMs) noexcept;

}  // namespace quillon::xmodem
