/*
 * Runs a raw terminal on a channel, for an opened port or a connected call. One loop alternates
 * between sending input and writing out what the channel received, until the quit key, an
 * interrupt, a failed write, the end of a followed call or a quiet line after the input has ended.
 */
#include "ports_cmd.h"

#include <algorithm>
#include <cstdio>

#include "QuillonWin32.h"

namespace quillon::cli {
namespace {

constexpr unsigned char kQuitKey = 0x1d;  // Ctrl-]
constexpr double kQuietAfterInput = 1.0;

}  // namespace

int terminalLoop(int channel, bool followCall) {
  constexpr int kLineDisconnected = LineStatusDisconnected;
  TerminalInput input;
  if (input.raw()) std::fprintf(stderr, "Connected. Ctrl-] quits.\r\n");
  bool inputOpen = true;
  double lastActivity = nowSeconds();
  unsigned char buffer[3000];
  for (;;) {
    if (interrupted()) return interruptExitStatus();
    // Line events reach the library inside calls such as this one.
    if (followCall && GetLineStatus(channel) == kLineDisconnected) {
      std::fprintf(stderr, "%sThe call ended.\n", input.raw() ? "\r" : "");
      return kExitOk;
    }
    if (inputOpen) {
      int n = input.read(buffer, sizeof buffer, 20);
      if (n < 0) {
        inputOpen = false;
        lastActivity = nowSeconds();
      } else if (n > 0) {
        auto* end = buffer + n;
        // The quit key counts only in raw mode, so piped data may contain 0x1d. Bytes typed before
        // it are still sent.
        auto* quit = input.raw() ? std::find(buffer, end, kQuitKey) : end;
        unsigned sent = 0;
        if (quit > buffer) SendData(channel, buffer, static_cast<unsigned>(quit - buffer), &sent);
        if (quit != end) return kExitOk;
      }
    } else {
      // Keeps the loop from spinning once there is no input to read.
      sleepMs(20);
    }
    unsigned received = 0;
    ReceiveData(channel, buffer, sizeof buffer, &received);
    if (received > 0) {
      if (!writeOutput(buffer, received)) return kExitFailed;
      lastActivity = nowSeconds();
    }
    // Piped input: stay until the line has been quiet a moment after it ends.
    if (!inputOpen && nowSeconds() - lastActivity > kQuietAfterInput) return kExitOk;
  }
}

// A port name that cannot be resolved is a usage error; one that cannot be opened is a failure.
int runTerm(const std::string& port, const LineOptions& line) {
  std::string error;
  auto name = portNameFor(port, error);
  if (!name) {
    std::fprintf(stderr, "quillon: --port %s: %s\n", port.c_str(), error.c_str());
    return kExitUsage;
  }
  if (auto message = openPort(0, *name, line)) {
    std::fprintf(stderr, "quillon: %s\n", message->c_str());
    return kExitFailed;
  }
  int status = terminalLoop(0);
  ClosePort(0);
  if (stdinIsTerminal()) std::fprintf(stderr, "\nDisconnected.\n");
  return status;
}

}  // namespace quillon::cli
