// quillon send and quillon receive.
#pragma once

#include <string>
#include <vector>

#include "common.h"

namespace quillon::cli {

struct TransferArgs {
  std::string port;      // as the user gave it
  std::string protocol;  // one of kProtocols
  LineOptions line;
  bool json = false;
  std::vector<std::string> files;  // send
  std::string dir;                 // receive
  std::string as;                  // receive, single-file protocols
};

int runSend(const TransferArgs& args);
int runReceive(const TransferArgs& args);

// Follows the transfer on channel until it ends or Ctrl-C; closes the port.
// Returns the exit status.
int watchTransfer(int channel, const std::string& label, bool json);

}  // namespace quillon::cli
