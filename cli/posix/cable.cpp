// The demo's cable on POSIX systems: the line simulator on a thread.
#include "cable.h"

#include <exception>

#include "cable.hpp"

namespace quillon::cli {

// Holds the simulator's cable behind the header, so that users of InProcessCable need not include
// cable.hpp. The pointer is null until start succeeds.
struct InProcessCable::State {
  std::unique_ptr<linesim::Cable> cable;
};

bool InProcessCable::available() { return true; }

const char* InProcessCable::unavailableText() { return ""; }

const char* InProcessCable::demoHelp() { return "every protocol across a virtual null-modem cable, checked"; }

const char* InProcessCable::baudHelp() { return "speed of the line; 0 unlimited (the simulated line only)"; }

const char* InProcessCable::portsHelp() {
  return "two ports joined by a null-modem cable, in place of the simulated line";
}

InProcessCable::InProcessCable() : state_(std::make_unique<State>()) {}

InProcessCable::~InProcessCable() = default;

// An exception from the simulator's constructor becomes false with its text in why, so callers
// need no try block. On failure state_->cable keeps its former value.
bool InProcessCable::start(unsigned long long baud, std::string& why) {
  linesim::Options options;
  options.baud = baud;
  try {
    state_->cable = std::make_unique<linesim::Cable>(options);
  } catch (const std::exception& error) {
    why = error.what();
    return false;
  }
  return true;
}

// Needs a successful start first, since the pointer is not checked here or in portB.
std::string InProcessCable::portA() const { return state_->cable->portA(); }

std::string InProcessCable::portB() const { return state_->cable->portB(); }

// May be called when start failed or never ran.
void InProcessCable::stop() {
  if (state_->cable) state_->cable->stop();
}

}  // namespace quillon::cli
