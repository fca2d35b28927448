// Small conveniences for driving the exports from tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "QuillonWin32.h"
#include "channel/channel.h"

namespace quillon::test {

// What the senders tell of a file after its name and NUL: its size, then its
// modification time and its mode in octal, as stat gives them.
inline std::string announcedFacts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "(no such file)";
  char text[64];
  std::snprintf(text, sizeof text, "%lld %llo %o", static_cast<long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtime), static_cast<unsigned>(st.st_mode));
  return text;
}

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

// Waits until condition() holds, looking every millisecond; false when it
// still does not after timeout. The time-out only keeps a broken test from
// hanging: make it generous, since a loaded machine may be slow.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until the channel's worker has ended its transfer; false on time-out.
inline bool transferEnded(int channel, std::chrono::milliseconds timeout) {
  return waitUntil([channel] { return channelTable().channels[channel].xfer.busy.load() == 0; }, timeout);
}

}  // namespace quillon::test
