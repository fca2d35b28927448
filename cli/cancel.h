// What the tool sends down the line when it stops a transfer, so that the
// program at the far end stops too instead of waiting out its time-outs.
#pragma once

#include <vector>

namespace quillon::cli {

// The cancel of the protocol (XferSetParam's code): five CAN for the XModem
// family, sixteen for ZModem (the same as the library's own abort), and a
// Kermit error packet.
std::vector<unsigned char> cancelBytes(int protocolCode);

// Sends it through the channel's port, which must still be open (sending:
// the tool was the sender; baud: the port's). A far end that answers each
// block or packet drops what came in before its answer (C-Kermit and the
// lrzsz receivers do), so a cancel right behind a block the line still
// holds would be lost: it waits until the far end has answered, a second
// and the line time of a block and its answer at most.
void tellFarEnd(int channel, int protocolCode, bool sending, unsigned baud);

}  // namespace quillon::cli
