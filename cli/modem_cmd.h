// quillon modems, quillon dial and quillon answer: the telephony exports.
#pragma once

#include <string>

#include "common.h"

namespace quillon::cli {

struct CallArgs {
  int modem = 0;
  std::string number;  // dial only
  double timeoutSeconds = 60;
  LineOptions line;
};

int runModems();
// Where the library's modem list comes from, for a user who finds it empty.
// (cli/*/modems.cpp)
std::string modemListSource();
int runDial(const CallArgs& args);
int runAnswer(const CallArgs& args);

}  // namespace quillon::cli
