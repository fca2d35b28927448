// The protocol routines the worker dispatches to, and the cancel sequences
// of the stop routine. Each protocol engine defines its own.
#pragma once

#include "channel/channel.h"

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

}  // namespace quillon
