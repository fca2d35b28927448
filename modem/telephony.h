// The one telephony session (modem list) and the calls of channels bound to
// a modem.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::modem {

// Number of listed modems of the last session (0 before the first).
std::int16_t usableModemCount() noexcept;

int initTapi() noexcept;
int closeTapi() noexcept;
int modemName(std::uint16_t index, char* buffer, int* length) noexcept;
int modemPort(std::uint16_t index, char* buffer, int* length) noexcept;
int makeCall(Channel& ch, const char* number) noexcept;
int waitForCall(Channel& ch) noexcept;
int dropCall(Channel& ch) noexcept;
int lineStatus(Channel& ch) noexcept;

// Lets due line events reach the callback (on POSIX they are delivered
// inside the library's calls on the thread that started the session).
void pumpLineEvents() noexcept;

}  // namespace quillon::modem
