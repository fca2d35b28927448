// Telephony without a line provider: the session cannot start, so every
// call reports what it reports before a session exists.
#include "modem/telephony.h"

#include "serial/port.h"

namespace quillon::modem {

// The range of valid indexes is empty, which is why noModem can refuse an index without looking at
// it.
std::int16_t usableModemCount() noexcept { return 0; }

int initTapi() noexcept {
  setFeedback(-1, "Function lineInitialize() failed.");
  return 0;
}

int closeTapi() noexcept {
  setFeedback(-1, "TAPI was not initialized yet.");
  return 0;
}

namespace {
// Leaves an empty string and length 0, so a caller that ignores the result still reads valid text.
// Both pointers must be valid.
int noModem(char* buffer, int* length) {
  buffer[0] = '\0';
  *length = 0;
  setFeedback(-1, "Modem choice is not valid.");
  return 0;
}
}  // namespace

int modemName(std::uint16_t, char* buffer, int* length) noexcept { return noModem(buffer, length); }
int modemPort(std::uint16_t, char* buffer, int* length) noexcept { return noModem(buffer, length); }

// An unbound channel (index -1) is reported under its own number counted from 1, so channel index
// 0 reports as 1. A bound one gets the general report under -1.
int makeCall(Channel& ch, const char*) noexcept {
  if (ch.line.modemIndex.load() == -1) {
    setFeedback(channelIndex(ch) + 1, "Dial-out is not allowed for this port.");
    return 0;
  }
  setFeedback(-1, "TAPI is not initialized yet.");
  return 0;
}

int waitForCall(Channel& ch) noexcept {
  if (ch.line.modemIndex.load() == -1) {
    setFeedback(channelIndex(ch) + 1, "Wait-for-call is not allowed for this port.");
    return 0;
  }
  setFeedback(-1, "TAPI is not initialized yet.");
  return 0;
}

// The port is closed before the failure is reported, so a result of 0 does not mean that nothing
// happened.
int dropCall(Channel& ch) noexcept {
  serial::closePort(ch);
  setFeedback(-1, "TAPI is not initialized yet.");
  return 0;
}

int lineStatus(Channel& ch) noexcept { return ch.line.lineStatus.load(); }

}  // namespace quillon::modem
