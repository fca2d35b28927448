// The protocol routines and the cancel sequences of the stop routine, one of
// each per protocol engine, and the table of them that XferStart hands to
// the transfer session (transfer::ProtocolRoutines).
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "transfer/session.h"

namespace quillon {

void xmodemSend(Channel& ch);
void xmodemReceive(Channel& ch);
void sendCancel(Channel& ch);  // five CAN

void zmodemSend(Channel& ch);
void zmodemReceive(Channel& ch);
void zSendAbort(Channel& ch);  // sixteen CAN

void kermitSend(Channel& ch);
void kermitReceive(Channel& ch);
void kermitSendCancel(Channel& ch);  // error packet "Cancelled"

namespace protocols {

// Codes 0 to 4 are the XModem family, 5 ZModem, every other Kermit.
const transfer::ProtocolRoutines& routinesFor(std::uint8_t protocol) noexcept;

}  // namespace protocols
}  // namespace quillon
