// Starting and ending the telephony session, and the modem list.
#include <cstring>

#include "modem/session.h"
#include "modem/telephony.h"
#include "quillon/feedback_texts.h"

namespace quillon::modem {
namespace {

// Zero at load also means that closeTapi and copyEntry refuse politely before the first initTapi:
// the flag is 0 and no index is below modemCount.
constinit TapiSession state{};

constexpr std::uint32_t kVersionLow = 0x10003;
constexpr std::uint32_t kVersionHigh = 0x30000;

constexpr platform::CallParams kOpenParams{kCallParamsSize, 300, 115200, platform::kMediaDataModem,
                                           platform::kCallParamFlagsIdle,
                                           platform::kAddressModeAddressId, 0};

// Lists device as modem slot modemCount if it is a data modem.
void listDevice(std::uint32_t device) {
  TapiSession& s = state;
  std::uint32_t version = 0;
  if (platform::lineNegotiateApiVersion(s.lineApp, device, kVersionLow, kVersionHigh, version) < 0) return;
  // Indexed by device, not by slot, so device must be below kMaxDevices; the loop in initTapi
  // keeps it there.
  s.deviceVersions[device] = version;

  int slot = s.modemCount.load();
  // The slot is filled in place but counts only once modemCount moves past it. A device rejected
  // further down may leave its name here, and the next device overwrites it.
  char* name = s.modemNames[slot];
  name[0] = '\0';
  platform::DeviceCaps caps{0, name, kModemNameSize};
  if (platform::lineGetDevCaps(s.lineApp, device, version, 0, kDevCapsSize, caps) < 0) return;
  if ((caps.mediaModes & platform::kMediaDataModem) == 0) return;

  s.currentLine = 0;
  // A line that cannot be opened does not reject the modem: it is still listed, with line handle 0
  // and an empty port name.
  if (platform::lineOpen(s.lineApp, device, s.currentLine, version, 0, instanceOfDevice(device),
                         platform::kPrivilegeMonitorOwner, platform::kMediaDataModem, kOpenParams) < 0) {
    s.currentLine = 0;
  }

  // A port name that does not fit is left out rather than cut: a cut name
  // names a different port.
  char* port = s.modemPorts[slot];
  port[0] = '\0';
  if (s.currentLine != 0) {
    platform::IdText id{port, kModemPortSize, 0};
    // The NUL needs a byte too: with kModemPortSize 10, a name of 9 characters is kept and one of
    // 10 is dropped.
    if (platform::lineGetIdText(s.currentLine, 0, 0, platform::CallSelect::line, kVarStringSize,
                                kPortNameClass, id) < 0 ||
        id.length >= kModemPortSize) {
      port[0] = '\0';
    }
  }
  s.modemLines[slot] = s.currentLine;
  s.modemDevices[slot] = device;
  // A device with exactly this name is not counted, so the next device takes over its slot. With
  // slot 2, any other name makes modemCount 3.
  if (std::strcmp(name, "Standard Modem") != 0) s.modemCount.store(static_cast<std::int16_t>(slot + 1));
}

// The buffer must hold a full table row, 50 bytes for a name or 10 for a port. The length returned
// leaves out the NUL.
template <int N>
int copyEntry(std::uint16_t index, const char (&table)[kMaxModems][N], char* buffer, int* length) {
  if (index >= static_cast<std::uint16_t>(state.modemCount.load())) {
    buffer[0] = '\0';
    *length = 0;
    setFeedback(-1, "Modem choice is not valid.");
    return 0;
  }
  std::size_t n = std::strlen(table[index]);
  std::memcpy(buffer, table[index], n + 1);
  *length = static_cast<int>(n);
  return 1;
}

}  // namespace

TapiSession& session() noexcept { return state; }

std::int16_t usableModemCount() noexcept { return state.modemCount.load(); }

int initTapi() noexcept {
  TapiSession& s = state;
  if (s.tapiInitialized != 0) {
    setFeedback(-1, "TAPI was initialized already.");
    return 0;
  }
  if (platform::lineInitialize(s.lineApp, lineCallback, "TAPI", s.deviceCount) < 0) {
    setFeedback(-1, "Function lineInitialize() failed.");
    return 0;
  }
  if (s.deviceCount == 0) {
    // The session did not start, so nothing would ever end what
    // lineInitialize began (the provider's thread, its callbacks).
    platform::lineShutdown(s.lineApp);
    setFeedback(-1, texts::kNoModem);
    return 0;
  }
  s.modemCount.store(0);
  // Calls of an earlier session are gone; their handles may be given again.
  for (platform::CallHandle& c : s.modemCalls) c = 0;
  s.currentCall = 0;
  // Devices past the version table, and modems past the list, are left out.
  for (std::uint32_t device = 0; device < s.deviceCount && device < kMaxDevices; ++device) {
    if (s.modemCount.load() >= kMaxModems) break;
    listDevice(device);
  }
  for (Channel& ch : channelTable().channels) {
    ch.line.modemIndex.store(-1);
    ch.line.lineStatus.store(kLineNoCall);
    ch.portState.portOpen.store(0);
  }
  s.tapiInitialized = 1;
  return 1;
}

int closeTapi() noexcept {
  TapiSession& s = state;
  // Lets waiting call events reach the callback before modemCalls is read below.
  platform::deliverLineEvents();
  if (s.tapiInitialized == 0) {
    setFeedback(-1, "TAPI was not initialized yet.");
    return 0;
  }
  for (Channel& ch : channelTable().channels) {
    std::int32_t m = ch.line.modemIndex.load();
    if (m < 0) continue;
    // Modems past the tracked eight have no call entry to drop.
    s.currentCall = m < kTrackedModems ? s.modemCalls[m] : 0;
    platform::lineDrop(s.currentCall);
  }
  // Gives the hang-ups half a second to proceed before the lines are closed.
  platform::sleepMs(500);
  for (Channel& ch : channelTable().channels) {
    std::int32_t m = ch.line.modemIndex.load();
    if (m >= 0 && m < kMaxModems) platform::lineClose(s.modemLines[m]);
  }
  platform::lineShutdown(s.lineApp);
  s.tapiInitialized = 0;
  return 1;
}

int modemName(std::uint16_t index, char* buffer, int* length) noexcept {
  return copyEntry(index, state.modemNames, buffer, length);
}

int modemPort(std::uint16_t index, char* buffer, int* length) noexcept {
  return copyEntry(index, state.modemPorts, buffer, length);
}

}  // namespace quillon::modem
