// quillon send and quillon receive.
#pragma once

#include <string>
#include <vector>

#include "common.h"
#include "inbox.h"
#include "progress.h"

namespace quillon::cli {

struct TransferArgs {
  std::string port;                 // as the user gave it; "-": standard input and output
  std::string protocol = "zmodem";  // one of kProtocols
  LineOptions line;
  OutputChoice output;
  std::vector<std::string> files;  // send
  std::string dir = ".";           // receive
  std::string as;                  // receive, single-file protocols
  bool overwrite = false;          // receive: replace a file of the same name
  bool protect = false;            // receive: never keep a file whose name is taken
  bool keepCase = false;           // receive: a Kermit name in upper case stays so
};

int runSend(const TransferArgs& args);
int runReceive(const TransferArgs& args);

}  // namespace quillon::cli
