// The Hayes modem behind a line: commands out, result codes in, and a
// connected call's data relayed to the channel's pseudo-terminal.
#include "platform/posix/modem_line.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/thread.h"

namespace quillon::platform::modems {
namespace {

// Disconnect modes reported with LINECALLSTATE_DISCONNECTED.
constexpr std::uint32_t kModeNormal = 0x1;
constexpr std::uint32_t kModeNoAnswer = 0x40;
constexpr std::uint32_t kModeUnavail = 0x800;
constexpr std::uint32_t kModeNoDialtone = 0x1000;

// In the escape path a hang-up takes at most about 8.2 s: 1.1 s of silence, 4.1 s waiting for the
// answer to "+++", then 3 s for ATH.
constexpr std::uint64_t kGuardMs = 1100;       // escape guard time, a little over S12's 1 s
constexpr std::uint64_t kCommandWaitMs = 3000;  // for the OK of ATH or "+++"
constexpr std::uint64_t kDtrLowMs = 500;
constexpr std::uint64_t kDialWaitMs = 60000;    // no result at all after ATD
constexpr std::uint64_t kRingGapMs = 10000;     // the caller gave up ringing

constexpr char kNoCarrier[] = "\nNO CARRIER\r";

// Without CLOCAL the tty would heed carrier detect, and a modem in command mode has no carrier.
// VMIN and VTIME of 0 make a read return at once, with whatever is there.
void setRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

// Retries a port that is not ready, sleeping 1 ms between tries. The cap of 100 tries bounds the
// wait, which matters because the provider's lock is held throughout.
void writeAll(Line& line, const char* text) {
  std::size_t n = std::strlen(text);
  std::size_t done = 0;
  for (int tries = 0; done < n && tries < 100; ++tries) {
    ssize_t w = write(line.fd, text + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      break;
    } else {
      usleep(1000);
    }
  }
  // The guard time before "+++" is measured from this moment, so commands must update it as well
  // as relayed data.
  line.lastToModem = nowMs();
}

void event(Line& line, EventQueue& events, std::uint32_t state, std::uint32_t mode = 0) {
  events.push(Event{line.call, state, line.instance, mode});
}

// Also drops any bytes still buffered in either direction. Setting the descriptors to -1 makes a
// second call harmless.
void closeRelay(Line& line) {
  if (line.relayMaster >= 0) close(line.relayMaster);
  if (line.relaySlave >= 0) close(line.relaySlave);
  line.relayMaster = -1;
  line.relaySlave = -1;
  line.toModem = Buffer{};
  line.toChannel = Buffer{};
}

// A port that cannot report its modem lines leaves known false, which lets the caller tell "no
// carrier" from "cannot say".
bool carrierOn(int fd, bool& known) {
  int bits = 0;
  known = ioctl(fd, TIOCMGET, &bits) == 0;
  return known && (bits & TIOCM_CAR) != 0;
}

// Runs when the modem reports CONNECT. The relay and its empty buffers must be ready before the
// phase becomes connected, because pollSet and service use them from then on.
void connect(Line& line, EventQueue& events) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    // No way to hand the call over: end it.
    line.phase = Phase::ended;
    event(line, events, kCallDisconnected, kModeUnavail);
    return;
  }
  // A raw slave keeps the terminal layer from echoing or translating the call's bytes.
  setRaw(slave);
  // Both ends are non-blocking so that a channel that stops reading cannot stall the relay while
  // the lock is held.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  line.relayMaster = master;
  line.relaySlave = slave;
  line.toModem = Buffer{};
  line.toChannel = Buffer{};
  std::memset(line.tail, 0, sizeof line.tail);
  bool known = false;
  // Carrier loss counts as a hang-up only if carrier was seen here. A port that cannot report it,
  // or shows it off during the call, relies on the NO CARRIER text or a poll error.
  line.carrierSeen = carrierOn(line.fd, known);
  line.phase = Phase::connected;
  event(line, events, kCallConnected);
}

// The far end went away while connected.
void remoteHangup(Line& line, EventQueue& events) {
  // The relay stays open, so the channel can still read what was already passed to it;
  // finishHangup closes it later.
  line.phase = Phase::ended;
  line.resultLength = 0;
  event(line, events, kCallDisconnected, kModeNormal);
}

void finishHangup(Line& line, EventQueue& events) {
  closeRelay(line);
  line.phase = Phase::idle;
  line.resultLength = 0;
  // The handle stays in line.call after this event; the next dial or RING replaces it.
  if (line.call != 0) event(line, events, kCallIdle);
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void endCall(Line& line, EventQueue& events, std::uint32_t state, std::uint32_t mode) {
  line.phase = Phase::ended;
  event(line, events, state, mode);
}

// Moves the call on by one complete result line. What a text means depends on the phase, and texts
// a phase does not list are ignored, such as a late NO CARRIER while an ATH waits for its OK.
void handleResult(Line& line, const char* text, EventQueue& events) {
  if (startsWith(text, "AT") || startsWith(text, "at")) return;  // the modem's echo
  switch (line.phase) {
    case Phase::idle:
      if (std::strcmp(text, "RING") == 0) {
        // Shared by all lines, so no two incoming calls get the same handle; the first is
        // 0x40000001. The provider's lock guards it.
        static CallHandle lastIncoming = 0x40000000;  // apart from dialled calls
        line.call = ++lastIncoming;
        line.phase = Phase::offering;
        line.lastRing = nowMs();
        event(line, events, kCallOffering);
      }
      break;
    case Phase::offering:
      if (std::strcmp(text, "RING") == 0) line.lastRing = nowMs();
      if (std::strcmp(text, "NO CARRIER") == 0) endCall(line, events, kCallDisconnected, kModeNormal);
      break;
    case Phase::dialing:
    case Phase::answering:
      if (startsWith(text, "CONNECT")) {
        connect(line, events);
      } else if (std::strcmp(text, "BUSY") == 0) {
        endCall(line, events, kCallBusy, 0);
      } else if (std::strcmp(text, "NO CARRIER") == 0) {
        // The mode is worked out before endCall changes the phase, so a failed dial reports no
        // answer and a failed answer reports a normal disconnect.
        endCall(line, events, kCallDisconnected, line.phase == Phase::dialing ? kModeNoAnswer : kModeNormal);
      } else if (std::strcmp(text, "NO ANSWER") == 0) {
        endCall(line, events, kCallDisconnected, kModeNoAnswer);
      } else if (std::strcmp(text, "NO DIALTONE") == 0 || std::strcmp(text, "NO DIAL TONE") == 0) {
        endCall(line, events, kCallDisconnected, kModeNoDialtone);
      } else if (std::strcmp(text, "ERROR") == 0) {
        endCall(line, events, kCallDisconnected, kModeUnavail);
      }
      break;
    case Phase::escapeAfter:
      if (std::strcmp(text, "OK") == 0) {
        writeAll(line, "ATH\r");
        line.phase = Phase::hangingUp;
        line.deadline = nowMs() + kCommandWaitMs;
      }
      break;
    case Phase::hangingUp:
      if (std::strcmp(text, "OK") == 0) finishHangup(line, events);
      break;
    default:
      break;
  }
}

// Result codes: one per line, blank lines between them.
void readResults(Line& line, const std::uint8_t* bytes, std::size_t n, EventQueue& events) {
  for (std::size_t i = 0; i < n; ++i) {
    // A result handled earlier in this same loop may have switched the line to data mode, so the
    // phase is tested again for each byte.
    if (line.phase == Phase::connected) {
      // The rest of what came with CONNECT is the call's first data.
      if (line.skipLineFeed && bytes[i] == '\n') ++i;
      line.skipLineFeed = false;
      std::size_t rest = n - i;
      Buffer& b = line.toChannel;
      if (rest > sizeof b.data - b.length) rest = sizeof b.data - b.length;
      std::memcpy(b.data + b.length, bytes + i, rest);
      b.length += rest;
      return;
    }
    char c = static_cast<char>(bytes[i]);
    // Either character ends a line, so "\r\nOK\r\n" gives one result and the empty pieces are
    // passed over.
    if (c == '\r' || c == '\n') {
      line.result[line.resultLength] = '\0';
      if (line.resultLength > 0) {
        handleResult(line, line.result, events);
        // Set only when "\r" ended the CONNECT line, as its "\n" may come in this read or in the
        // next one.
        line.skipLineFeed = line.phase == Phase::connected && c == '\r';
      }
      line.resultLength = 0;
    } else if (line.resultLength + 1 < sizeof line.result) {
      line.result[line.resultLength++] = c;
    }
  }
}

// Data from the modem during a call, watched for the modem's own report
// that the carrier is gone.
bool carriesNoCarrier(Line& line, const std::uint8_t* bytes, std::size_t n) {
  constexpr std::size_t k = sizeof kNoCarrier - 1;
  for (std::size_t i = 0; i < n; ++i) {
    // Slides a 12-byte window along the stream, one byte at a time. Because tail outlives the
    // call, a report split as "\nNO CAR" and "RIER\r" over two reads is still found.
    std::memmove(line.tail, line.tail + 1, k - 1);
    line.tail[k - 1] = static_cast<char>(bytes[i]);
    if (std::memcmp(line.tail, kNoCarrier, k) == 0) return true;
  }
  return false;
}

// Writes until the buffer is empty or the descriptor takes no more. If 200 of 500 bytes go, offset
// is 200 and length 300, and the next POLLOUT continues there. Pass line only when fd is the
// modem, so that the guard time is kept right.
void flush(Buffer& b, int fd, Line* line) {
  while (b.length > 0) {
    ssize_t w = write(fd, b.data + b.offset, b.length);
    if (w > 0) {
      b.offset += static_cast<std::size_t>(w);
      b.length -= static_cast<std::size_t>(w);
      if (line) line->lastToModem = nowMs();
    } else {
      if (w < 0 && errno == EINTR) continue;
      break;
    }
  }
  if (b.length == 0) b.offset = 0;
}

}  // namespace

void EventQueue::push(const Event& event) {
  // A full queue drops the new event and keeps the older ones.
  if (count_ == kCapacity) return;
  // The ring wraps: with head_ at 62 and 3 events waiting, the next goes to slot (62 + 3) % 64 =
  // 1.
  events_[(head_ + count_) % kCapacity] = event;
  ++count_;
}

bool EventQueue::pop(Event& event) {
  if (count_ == 0) return false;
  event = events_[head_];
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return true;
}

void EventQueue::forget(std::uintptr_t instance) {
  int kept = 0;
  Event copy[kCapacity];
  Event e;
  // Empties the ring completely before anything is put back, which keeps the remaining events in
  // their order.
  while (pop(e)) {
    if (e.instance != instance) copy[kept++] = e;
  }
  for (int i = 0; i < kept; ++i) push(copy[i]);
}

bool openModem(Line& line, const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  setRaw(fd);
  // Clears every field, instance included, so the caller has to set instance after this call.
  line = Line{};
  line.open = true;
  line.fd = fd;
  // Zero is a valid descriptor, so the cleared record needs -1 here to mean "no relay".
  line.relayMaster = -1;
  line.relaySlave = -1;
  line.phase = Phase::idle;
  // Result codes without the echo of our own commands.
  writeAll(line, "ATE0\r");
  return true;
}

void closeModem(Line& line) {
  if (!line.open) return;
  closeRelay(line);
  close(line.fd);
  line.open = false;
  line.fd = -1;
  line.phase = Phase::idle;
  line.call = 0;
}

// Adds at most two entries, so fds and owners need room for both; owners[i] is the line that
// fds[i] belongs to.
nfds_t pollSet(Line& line, pollfd* fds, Line** owners) {
  if (!line.open || line.dead) return 0;
  nfds_t n = 0;
  bool relaying = line.phase == Phase::connected;
  short modemEvents = 0;
  // Each direction reads only when its buffer is empty. A slow reader thus holds back the sender
  // instead of overflowing the buffer.
  if (!relaying || line.toChannel.length == 0) modemEvents |= POLLIN;
  if (relaying && line.toModem.length > 0) modemEvents |= POLLOUT;
  fds[n] = pollfd{line.fd, modemEvents, 0};
  owners[n++] = &line;
  if (relaying) {
    short relayEvents = 0;
    if (line.toModem.length == 0) relayEvents |= POLLIN;
    if (line.toChannel.length > 0) relayEvents |= POLLOUT;
    fds[n] = pollfd{line.relayMaster, relayEvents, 0};
    owners[n++] = &line;
  }
  return n;
}

void service(Line& line, int fd, short revents, EventQueue& events) {
  if (!line.open) return;
  std::uint8_t bytes[512];
  if (fd == line.fd) {
    if (revents & (POLLERR | POLLNVAL | POLLHUP)) {
      // From now on pollSet leaves this line out, so a dead port does not wake the worker again
      // and again.
      line.dead = true;
      if (line.phase == Phase::connected) remoteHangup(line, events);
      return;
    }
    if (revents & POLLOUT) flush(line.toModem, line.fd, &line);
    // While connected, read only once the channel has taken the last bytes.
    if ((revents & POLLIN) && (line.phase != Phase::connected || line.toChannel.length == 0)) {
      ssize_t r = read(line.fd, bytes, sizeof bytes);
      if (r <= 0) return;
      std::size_t n = static_cast<std::size_t>(r);
      if (line.phase != Phase::connected) {
        readResults(line, bytes, n, events);
      } else {
        // If the "\n" is all that came, n becomes 0 and nothing is relayed.
        std::size_t skip = line.skipLineFeed && bytes[0] == '\n' ? 1 : 0;
        line.skipLineFeed = false;
        n -= skip;
        Buffer& b = line.toChannel;
        // Always fits: a read brings at most 512 bytes, and the 2048-byte buffer was empty.
        std::memcpy(b.data, bytes + skip, n);
        b.offset = 0;
        b.length = n;
        // The report has already been copied to the buffer, so the channel sees it as data too; it
        // is flushed before the phase changes.
        if (carriesNoCarrier(line, bytes + skip, n)) {
          flush(line.toChannel, line.relayMaster, nullptr);
          remoteHangup(line, events);
          return;
        }
      }
      if (line.phase == Phase::connected) flush(line.toChannel, line.relayMaster, nullptr);
    }
    return;
  }
  if (fd == line.relayMaster && line.phase == Phase::connected) {
    if (revents & POLLOUT) flush(line.toChannel, line.relayMaster, nullptr);
    // The channel closing its end is not the end of the call: only a drop is.
    if ((revents & POLLIN) && line.toModem.length == 0) {
      ssize_t r = read(line.relayMaster, line.toModem.data, sizeof line.toModem.data);
      if (r > 0) {
        line.toModem.offset = 0;
        line.toModem.length = static_cast<std::size_t>(r);
        // Tries the modem at once; what it does not take waits for POLLOUT.
        flush(line.toModem, line.fd, &line);
      }
    }
  }
}

// Handles what no descriptor can signal: silence, expired waits and lost carrier. It has to be
// called regularly, since a phase overstays its deadline until the next call.
void runTimers(Line& line, EventQueue& events) {
  std::uint64_t now = nowMs();
  switch (line.phase) {
    case Phase::connected:
      if (line.carrierSeen) {
        bool known = false;
        if (!carrierOn(line.fd, known) && known) remoteHangup(line, events);
      }
      break;
    case Phase::offering:
      if (now - line.lastRing > kRingGapMs) endCall(line, events, kCallDisconnected, kModeNormal);
      break;
    case Phase::dialing:
      if (now > line.deadline) {
        // Any character makes the modem give up dialling.
        writeAll(line, "\r");
        endCall(line, events, kCallDisconnected, kModeNoAnswer);
      }
      break;
    case Phase::dtrLow:
      if (now > line.deadline) {
        int bits = TIOCM_DTR;
        // DTR is raised again before ATH, so that the modem listens to commands.
        ioctl(line.fd, TIOCMBIS, &bits);
        writeAll(line, "ATH\r");
        line.phase = Phase::hangingUp;
        line.deadline = now + kCommandWaitMs;
      }
      break;
    case Phase::escapeBefore:
      // With the last byte written at 5000 ms, "+++" goes out at 6100 ms or later.
      if (now >= line.lastToModem + kGuardMs) {
        writeAll(line, "+++");
        line.phase = Phase::escapeAfter;
        // The modem answers only after a second guard time, so the wait is 1100 + 3000 = 4100 ms.
        line.deadline = nowMs() + kGuardMs + kCommandWaitMs;
      }
      break;
    case Phase::escapeAfter:
      if (now > line.deadline) {
        // No OK came; ATH is sent anyway in case the modem is already in command mode.
        writeAll(line, "ATH\r");
        line.phase = Phase::hangingUp;
        line.deadline = now + kCommandWaitMs;
      }
      break;
    case Phase::hangingUp:
      // A modem that never answers still gets its line back to idle.
      if (now > line.deadline) finishHangup(line, events);
      break;
    default:
      break;
  }
}

void dial(Line& line, CallHandle call, const char* number, EventQueue& events) {
  char command[160];
  std::snprintf(command, sizeof command, "ATD%s\r", number);
  // Must come before the first event, which carries line.call.
  line.call = call;
  line.resultLength = 0;
  event(line, events, kCallDialing);
  writeAll(line, command);
  line.phase = Phase::dialing;
  line.deadline = nowMs() + kDialWaitMs;
  event(line, events, kCallProceeding);
}

void answer(Line& line) {
  writeAll(line, "ATA\r");
  line.phase = Phase::answering;
  line.resultLength = 0;
}

// Only begins the hang-up. readResults and runTimers carry it through, and finishHangup reports
// the call idle.
void startHangup(Line& line) {
  std::uint64_t now = nowMs();
  switch (line.phase) {
    case Phase::dialing:
    case Phase::answering:
      // Any character ends a dial or an answer in progress.
      writeAll(line, "\rATH\r");
      break;
    case Phase::offering:
    case Phase::ended:
      writeAll(line, "ATH\r");
      break;
    case Phase::connected: {
      // Unsent data is dropped here, and results are parsed as text again once the phase leaves
      // connected.
      closeRelay(line);
      line.resultLength = 0;
      int bits = TIOCM_DTR;
      if (ioctl(line.fd, TIOCMBIC, &bits) == 0) {
        line.phase = Phase::dtrLow;
        line.deadline = now + kDtrLowMs;
      } else {
        // Needs no deadline: the guard time runs from lastToModem.
        line.phase = Phase::escapeBefore;  // no DTR on this port (a pty)
      }
      return;
    }
    default:
      return;  // idle, or already hanging up
  }
  line.phase = Phase::hangingUp;
  line.deadline = now + kCommandWaitMs;
  line.resultLength = 0;
}

bool hangingUp(const Line& line) {
  return line.phase == Phase::dtrLow || line.phase == Phase::escapeBefore || line.phase == Phase::escapeAfter ||
         line.phase == Phase::hangingUp;
}

int callPortDescriptor(Line& line) {
  if (line.phase != Phase::connected || line.relaySlave < 0) return -1;
  // The caller owns the duplicate and closes it; the relay's own slave end stays open.
  return fcntl(line.relaySlave, F_DUPFD_CLOEXEC, 0);
}

}  // namespace quillon::platform::modems
