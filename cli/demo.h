// quillon demo: every protocol across a virtual null-modem cable (or two
// ports joined by a real one) between two channels of the library, each
// received file checked against the sent one.
#pragma once

#include <string>
#include <vector>

namespace quillon::cli {

struct DemoArgs {
  unsigned long long baud = 115200;  // of the line; 0 unlimited (the simulated line only)
  std::vector<std::string> ports;    // two ports joined by a null-modem cable; none: the simulated line
  std::vector<std::string> protocols;  // empty: all
  int files = 3;
  long long size = 16384;  // bytes of the largest file
  std::string keep;        // folder to keep the files in; empty: a temporary one
};

int runDemo(const DemoArgs& args);

}  // namespace quillon::cli
