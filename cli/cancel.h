// What the tool sends down the line when it stops a transfer, so that the
// program at the far end stops too instead of waiting out its time-outs.
#pragma once

#include <vector>

namespace quillon::cli {

// The cancel of the protocol (XferSetParam's code): five CAN for the XModem
// family, sixteen for ZModem (the same as the library's own abort), and a
// Kermit error packet.
std::vector<unsigned char> cancelBytes(int protocolCode);

// Sends it through the channel's port, which must still be open.
void tellFarEnd(int channel, int protocolCode);

}  // namespace quillon::cli
