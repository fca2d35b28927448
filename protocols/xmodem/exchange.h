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

}  // namespace quillon::xmodem
