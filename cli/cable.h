// The in-process null-modem cable of quillon demo, where the system can
// make one (a pair of pseudo-terminals joined by the line simulator on a
// thread of the tool). cli/posix/cable.cpp and cli/win32/cable.cpp.
#pragma once

#include <memory>
#include <string>

namespace quillon::cli {

class InProcessCable {
 public:
  // Whether this system has one; when not, what the user can do instead.
  static bool available();
  static const char* unavailableText();
  // The demo's help and that of its --baud and --ports, for what the demo
  // runs over on this system.
  static const char* demoHelp();
  static const char* baudHelp();
  static const char* portsHelp();

  InProcessCable();
  ~InProcessCable();
  InProcessCable(const InProcessCable&) = delete;
  InProcessCable& operator=(const InProcessCable&) = delete;

  // Joins two new ports at baud (0 unlimited); false with the reason when
  // they cannot be made, or this system has no such cable.
  bool start(unsigned long long baud, std::string& why);
  // The port names of its two ends, as SetPortParam takes them.
  std::string portA() const;
  std::string portB() const;
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::cli
