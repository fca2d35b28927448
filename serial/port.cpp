/*
 * Stores a channel's port settings, and opens and closes its port under the channel hold. Settings
 * reach the device only through openPort, which refuses while portOpen is set, so setPortParam
 * clears that flag to let the next open apply them. Opening and closing both go through
 * transfer::releasePort, which ends a running transfer and gives up a held handle.
 */
#include "serial/port.h"

#include <cstring>

#include "channel/hold.h"
#include "transfer/session.h"

namespace quillon::serial {

int setPortParam(Channel& ch, const char* portName, std::uint32_t baudRate, std::uint8_t byteSize,
                 std::uint8_t stopBits, std::uint8_t parity, std::uint8_t flowControl,
                 std::int32_t useModem, std::uint16_t modemIndex, std::int32_t modemCount) noexcept {
  ChannelHold hold(ch);
  // With modemCount 1 only index 0 passes; with 0 every index is refused.
  if (useModem != 0 && modemIndex >= modemCount) {
    setFeedback(ch, "Modem selection is not valid.");
    return 0;
  }
  // A cut name could open a different port, so a long one is refused whole.
  if (std::strlen(portName) >= sizeof ch.settings.portName) {
    setFeedback(ch, "Port name is too long: at most 9 characters.");
    return 0;
  }
  copyText(ch.settings.portName, sizeof ch.settings.portName, portName);
  ch.portState.portOpen.store(0);
  ch.settings.baudRate = baudRate;
  ch.settings.byteSize = byteSize;
  ch.settings.stopBits = stopBits;
  ch.settings.parity = parity;
  ch.settings.flowControl = flowControl;
  // Index 0 is a real modem, so -1 marks a channel bound to none.
  ch.line.modemIndex.store(useModem != 0 ? modemIndex : -1);
  return 1;
}

int openPort(Channel& ch) noexcept {
  ChannelHold hold(ch);
  PortState& ps = ch.portState;
  if (ps.portOpen.load() != 0) {
    setFeedback(ch, "Connection was already up.");
    return 0;
  }
  // A transfer still running over a port that was marked closed ends first,
  // and a handle still held is released before the port opens again.
  transfer::releasePort(ch);

  platform::buildDevicePath(ps.devicePath, sizeof ps.devicePath, ch.settings.portName);
  bool opened = platform::openDevice(ps.port, ps.devicePath);
  ch.feedback.clear();
  if (!opened) {
    setFeedback(ch, {"Can not open port ", ch.settings.portName});
    return 0;
  }
  // A failure from here on leaves portOpen at 0 with the device handle still in ps.port; the next
  // openPort or closePort releases it.
  if (!platform::setTimeouts(ps.port)) {
    setFeedback(ch, {"SetCommTimeouts() failed for port ", ch.settings.portName});
    return 0;
  }
  platform::LineSettings line{ch.settings.baudRate, ch.settings.byteSize, ch.settings.stopBits,
                              ch.settings.parity, ch.settings.flowControl};
  if (!platform::configure(ps.port, line)) {
    setFeedback(ch, {"SetCommState() failed for port ", ps.devicePath});
    return 0;
  }
  platform::setQueueSizes(ps.port);
  if (!platform::setEventMask(ps.port)) {
    setFeedback(ch, {"SetCommMask() failed for port ", ps.devicePath});
    return 0;
  }
  // Set only after every setting was accepted, so portStatus never reports a half-configured port
  // as open.
  ps.portOpen.store(1);
  return platform::ensureIoEvent(ps.port) ? 1 : 0;
}

// portOpen is not checked, so this also cleans up after a failed open and returns 1 for a port
// already closed.
int closePort(Channel& ch) noexcept {
  ChannelHold hold(ch);
  transfer::releasePort(ch);
  ch.portState.portOpen.store(0);
  transfer::setStatus(ch, kXferReady);
  ch.line.lineStatus.store(kLineNoCall);
  return 1;
}

// Takes no hold, so it answers at once even while another call opens or closes the port.
int portStatus(Channel& ch) noexcept { return ch.portState.portOpen.load() != 0 ? 1 : 0; }

}  // namespace quillon::serial
