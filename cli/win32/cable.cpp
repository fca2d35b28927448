// The demo's cable on Windows: there is no in-process one; the demo runs
// over two ports joined by a null-modem cable, real or virtual.
#include "cable.h"

namespace quillon::cli {

struct InProcessCable::State {};

bool InProcessCable::available() { return false; }

const char* InProcessCable::unavailableText() {
  return "quillon demo on Windows runs over two ports joined by a null-modem cable (a virtual pair will do): "
         "quillon demo --ports COM1,COM2";
}

const char* InProcessCable::demoHelp() {
  return "every protocol across two COM ports you join (null-modem cable or virtual pair), checked";
}

const char* InProcessCable::baudHelp() { return "speed of the ports"; }

const char* InProcessCable::portsHelp() {
  return "two COM ports joined by a null-modem cable or a virtual-port pair you provide, e.g. COM5,COM6 (required)";
}

InProcessCable::InProcessCable() = default;

InProcessCable::~InProcessCable() = default;

bool InProcessCable::start(unsigned long long, std::string& why) {
  why = unavailableText();
  return false;
}

std::string InProcessCable::portA() const { return {}; }

std::string InProcessCable::portB() const { return {}; }

void InProcessCable::stop() {}

}  // namespace quillon::cli
