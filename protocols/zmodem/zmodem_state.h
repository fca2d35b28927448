// Working state of the ZModem frame layer and conversations, one per channel.
#pragma once

#include <cstdint>

#include "protocols/wire/zmodem.h"

namespace quillon {

struct ZmodemState {
  std::uint8_t zHeader[4];     // of the last header read: ZP0..ZP3, or ZF3..ZF0
  std::int16_t rxHeaderType;   // -1 when the last read found no valid header
  std::uint8_t lastSent;       // for the carriage-return escaping rule
  std::int32_t escapeControls;
  // CAN bytes in a row where a header should begin (the peer's cancel at five).
  std::uint8_t cancelRun;
  // The last header read had a 32-bit check value: so do its subpackets.
  bool rxCrc32;
  // The data of the last subpacket read (rxDataLen bytes), checked whole
  // before any of it is used.
  std::uint8_t subpacket[zmodem::kMaxSubpacket];
};

}  // namespace quillon
