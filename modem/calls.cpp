// Dialling, answering, hanging up, and the line callback that follows each
// call and binds a connected call's port to its channel.
#include <cstring>

#include "channel/hold.h"
#include "modem/session.h"
#include "modem/telephony.h"
#include "serial/port.h"
#include "transfer/session.h"

namespace quillon::modem {
namespace {

constexpr platform::CallParams kDialParams{kCallParamsSize, 0, 0, platform::kMediaDataModem,
                                           platform::kCallParamFlagsIdle,
                                           platform::kAddressModeAddressId, 0};

std::uint16_t modemOf(const Channel& ch) { return static_cast<std::uint16_t>(ch.line.modemIndex.load()); }

void setLineStatus(int channel, std::uint16_t code) {
  if (channel < 0 || channel >= kChannelCount) return;
  Channel& ch = channelTable().channels[channel];
  ch.line.lineStatus.store(code);
  if (code == kLineDisconnected) ch.portState.portOpen.store(0);
}

void prepareChannelForCall(Channel& ch) {
  // A transfer still running over the last call's port ends first, and that
  // port is released before the channel forgets it: nothing else would
  // ever close it, and the worker must not meet a handle changing under it.
  ChannelHold hold(ch);
  transfer::releasePort(ch);
  platform::resetCallPort(ch.portState.port);
  ch.line.lineStatus.store(kLineNoCall);
  ch.line.modemCallUsed.store(1);
}

bool modemIsBound(int modem) {
  for (Channel& ch : channelTable().channels) {
    if (ch.line.modemIndex.load() == modem) return true;
  }
  return false;
}

// The modem a call belongs to: the bound modem whose line carries it (named
// by the line's instance), or, when the line is not known, the first bound
// modem with a serial port. -1 when none qualifies.
int findCallModem(platform::CallHandle call, std::uintptr_t instance) {
  TapiSession& s = session();
  int last = s.modemCount.load() < kTrackedModems ? s.modemCount.load() : kTrackedModems;
  for (int i = 0; i < last; ++i) {
    if (instance != 0 && instanceOfDevice(s.modemDevices[i]) != instance) continue;
    char port[kVarStringSize];
    port[0] = '\0';
    platform::IdText id{port, sizeof port, 0};
    if (platform::lineGetIdText(s.modemLines[i], 0, 0, platform::CallSelect::line, kVarStringSize,
                                kPortNameClass, id) < 0) {
      continue;
    }
    if (platform::isCommPortName(port) && modemIsBound(i)) {
      s.modemCalls[i] = call;
      return i;
    }
  }
  return -1;
}

int channelOfCall(platform::CallHandle call) {
  TapiSession& s = session();
  for (int i = 0; i < kTrackedModems; ++i) {
    if (s.modemCalls[i] != call) continue;
    for (int c = 0; c < kChannelCount; ++c) {
      if (channelTable().channels[c].line.modemIndex.load() == i) return c;
    }
    return -1;
  }
  return -1;
}

void bindCallPort(int channel, int modem) {
  if (channel < 0 || modem < 0) return;
  TapiSession& s = session();
  Channel& ch = channelTable().channels[channel];
  // The takeover waits for a call that is closing or opening the port.
  ChannelHold hold(ch);
  if (platform::lineGetCallPort(s.modemLines[modem], 0, s.modemCalls[modem], platform::CallSelect::call,
                                kVarStringSize, ch.portState.port) < 0) {
    return;
  }
  ch.portState.portOpen.store(1);
  platform::ensureIoEvent(ch.portState.port);
}

// The session runs and the channel's modem is listed; false (with the
// message in the general text) when not.
bool sessionHasModem(Channel& ch) {
  TapiSession& s = session();
  if (s.tapiInitialized == 0) {
    setFeedback(-1, "TAPI is not initialized yet.");
    return false;
  }
  if (modemOf(ch) >= static_cast<std::uint16_t>(s.modemCount.load())) {
    setFeedback(-1, "The modem choice is not valid.");
    return false;
  }
  return true;
}

// The checks MakeCall and WaitForCall share; 0 when refused.
int readyChannel(Channel& ch, const char* notAllowed, const char* number) {
  if (ch.line.modemIndex.load() == -1) {
    setFeedback(ch, notAllowed);
    return 0;
  }
  TapiSession& s = session();
  if (number) copyText(s.phoneNumber, sizeof s.phoneNumber, number);
  if (!sessionHasModem(ch)) return 0;
  std::uint16_t m = modemOf(ch);
  prepareChannelForCall(ch);
  s.currentLine = s.modemLines[m];
  if (s.currentLine == 0) {
    setFeedback(ch,
                "Can not open the phone line, please close down your application and then restart it.");
    return 0;
  }
  return 1;
}

}  // namespace

void lineCallback(platform::CallHandle device, std::uint32_t message, std::uintptr_t instance,
                  std::uintptr_t param1, std::uintptr_t, std::uintptr_t) {
  if (message != platform::kLineCallStateMessage) return;
  TapiSession& s = session();
  auto state = static_cast<std::uint32_t>(param1);
  switch (state) {
    case platform::kCallOffering:
    case platform::kCallProceeding:
    case platform::kCallConnected:
    case platform::kCallBusy:
    case platform::kCallDisconnected:
    case platform::kCallIdle:
      break;
    default:
      return;
  }
  s.currentCall = device;
  int modem = findCallModem(s.currentCall, instance);
  int channel = channelOfCall(s.currentCall);
  switch (state) {
    case platform::kCallOffering:
      platform::lineAnswer(s.currentCall);
      setLineStatus(channel, kLineAnswering);
      break;
    case platform::kCallProceeding:
      setLineStatus(channel, kLineProceeding);
      break;
    case platform::kCallConnected:
      setLineStatus(channel, kLineConnected);
      bindCallPort(channel, modem);
      break;
    case platform::kCallBusy:
      setLineStatus(channel, kLineBusy);
      break;
    case platform::kCallDisconnected:
      platform::lineDrop(s.currentCall);
      setLineStatus(channel, kLineDisconnected);
      break;
    case platform::kCallIdle:
      setLineStatus(channel, kLineDisconnected);
      if (s.currentCall != 0) {
        platform::sleepMs(50);
        platform::lineDeallocateCall(s.currentCall);
        platform::sleepMs(50);
        // A deallocated handle may come back for another call: it must not
        // still name a modem, or that call would go to this modem's channel.
        for (platform::CallHandle& c : s.modemCalls) {
          if (c == s.currentCall) c = 0;
        }
        s.currentCall = 0;
      }
      break;
    default:
      break;
  }
}

void pumpLineEvents() noexcept { platform::deliverLineEvents(); }

int makeCall(Channel& ch, const char* number) noexcept {
  pumpLineEvents();
  if (readyChannel(ch, "Dial-out is not allowed for this port.", number) == 0) return 0;
  TapiSession& s = session();
  if (s.phoneNumber[0] == '\0') {
    setFeedback(ch, "Phone number is empty.");
    return 0;
  }
  // A number too long for the table is not dialled cut short: that would
  // reach a different number.
  if (std::strlen(number) >= sizeof s.phoneNumber ||
      platform::lineMakeCall(s.currentLine, s.currentCall, s.phoneNumber, 0, kDialParams) < 0) {
    setFeedback(ch, "Can not dial out.");
    return 0;
  }
  return 1;
}

int waitForCall(Channel& ch) noexcept {
  pumpLineEvents();
  return readyChannel(ch, "Wait-for-call is not allowed for this port.", nullptr);
}

int dropCall(Channel& ch) noexcept {
  pumpLineEvents();
  serial::closePort(ch);
  TapiSession& s = session();
  if (!sessionHasModem(ch)) return 0;
  std::uint16_t m = modemOf(ch);
  // Modems past the tracked eight have no call to drop.
  s.currentCall = m < kTrackedModems ? s.modemCalls[m] : 0;
  if (s.currentCall != 0) platform::lineDrop(s.currentCall);
  return 1;
}

int lineStatus(Channel& ch) noexcept {
  pumpLineEvents();
  return ch.line.lineStatus.load();
}

}  // namespace quillon::modem
