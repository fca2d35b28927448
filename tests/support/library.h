// Small conveniences for driving the exports from tests.
#pragma once

#include <string>

#include "QuillonWin32.h"

namespace quillon::test {

inline std::string feedback(int channel) {
  char buffer[300];
  int length = -1;
  GetFeedback(channel, buffer, &length);
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Opens channel on portName, 8N1, no flow control; the feedback on failure.
inline std::string openChannel(int channel, const std::string& portName, unsigned baud = 115200) {
  SetPortParam(channel, portName.c_str(), baud, 8, 0, 0, 0, 0, 0);
  return OpenPort(channel) == 1 ? std::string() : feedback(channel);
}

}  // namespace quillon::test
