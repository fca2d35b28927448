// quillon ports and quillon term.
#pragma once

#include <string>

#include "common.h"

namespace quillon::cli {

int runPorts();
int runTerm(const std::string& port, const LineOptions& line);

// The raw terminal on an open channel: stdin to the line, the line to
// stdout, until Ctrl-] (or end of input followed by a quiet line) or Ctrl-C.
// Over a call (followCall) it also ends when the line status says the call
// ended. Returns the exit status; the caller closes the port.
int terminalLoop(int channel, bool followCall = false);

}  // namespace quillon::cli
