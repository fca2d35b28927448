// One Hayes modem behind an open line: its port, the phase of its call, and
// the relay that carries a connected call's data. Every function here runs
// with the provider's lock held.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "platform/line_provider.h"

namespace quillon::platform::modems {

enum class Phase {
  idle,          // command mode, no call (or a call that has become idle)
  dialing,       // ATD sent
  offering,      // RING seen, not answered yet
  answering,     // ATA sent
  connected,     // data mode, relaying
  ended,         // the modem ended the call (BUSY, NO CARRIER, ...); in command mode
  dtrLow,        // hanging up by dropping DTR
  escapeBefore,  // hanging up by the escape: guard time before "+++"
  escapeAfter,   // "+++" sent, waiting for OK
  hangingUp,     // ATH sent, waiting for OK
};

struct Event {
  CallHandle call;
  std::uint32_t state;
  std::uintptr_t instance;
  std::uint32_t mode;
};

// The events waiting for the thread that started the session, oldest first.
class EventQueue {
 public:
  void push(const Event& event);
  bool pop(Event& event);
  void clear() { count_ = 0; }
  // Drops the events of a line being closed.
  void forget(std::uintptr_t instance);

 private:
  static constexpr int kCapacity = 64;
  Event events_[kCapacity]{};
  int head_ = 0;
  int count_ = 0;
};

struct Buffer {
  std::uint8_t data[2048];
  std::size_t offset;
  std::size_t length;
};

struct Line {
  bool open;
  bool dead;  // the port has gone away
  int fd;
  std::uintptr_t instance;
  Phase phase;
  CallHandle call;
  std::uint64_t deadline;     // engine time
  std::uint64_t lastRing;     // engine time
  std::uint64_t lastToModem;  // engine time of the last byte written to the modem
  bool carrierSeen;           // the port reports carrier detect, and it was on
  char result[128];
  std::size_t resultLength;
  int relayMaster;  // our end of the channel's pseudo-terminal
  int relaySlave;   // kept open so the channel may close and reopen its end
  Buffer toModem;
  Buffer toChannel;
  char tail[16];  // the last bytes from the modem while connected
  bool skipLineFeed;  // the "\n" that ends the CONNECT line may still come
};

bool openModem(Line& line, const char* path);
void closeModem(Line& line);

// Adds the descriptors the worker waits on for this line; the number added.
nfds_t pollSet(Line& line, pollfd* fds, Line** owners);
void service(Line& line, int fd, short revents, EventQueue& events);
void runTimers(Line& line, EventQueue& events);

void dial(Line& line, CallHandle call, const char* number, EventQueue& events);
void answer(Line& line);
// Starts hanging up whatever call the line has; nothing when it has none.
void startHangup(Line& line);
bool hangingUp(const Line& line);
// A new descriptor for the connected call's port, or -1.
int callPortDescriptor(Line& line);

}  // namespace quillon::platform::modems
