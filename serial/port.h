// Port settings, opening, closing, raw data and control lines of a channel.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::serial {

// Each holds the channel for its length (ChannelHold), so that a port is
// never used while another call closes, opens or takes it over;
// inputDataCount answers 0 rather than wait for such a call.

// modemCount: the modems the telephony session lists, of which modemIndex
// must be one when useModem is set.
int setPortParam(Channel& ch, const char* portName, std::uint32_t baudRate, std::uint8_t byteSize,
                 std::uint8_t stopBits, std::uint8_t parity, std::uint8_t flowControl,
                 std::int32_t useModem, std::uint16_t modemIndex, std::int32_t modemCount) noexcept;
int openPort(Channel& ch) noexcept;
int closePort(Channel& ch) noexcept;
int portStatus(Channel& ch) noexcept;

int inputDataCount(Channel& ch) noexcept;
int sendData(Channel& ch, const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent) noexcept;
int receiveData(Channel& ch, std::uint8_t* buffer, std::uint32_t maximum, std::uint32_t* received) noexcept;
int escapeCommFunc(Channel& ch, std::uint32_t code) noexcept;
int commStatus(Channel& ch, std::int32_t* modemStatus) noexcept;

}  // namespace quillon::serial
