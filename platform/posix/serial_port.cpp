// POSIX serial port: termios on a non-blocking descriptor. Reads return what
// is waiting; writes that the line cannot take at once are kept in the
// port's own buffer and drained by every later call and wait, in order. A
// line that stops taking bytes (flow control, a paused receiver) is waited
// for by the caller; a line that is gone is remembered as such. The port
// named "-" is a pair: standard input for reading, standard output for
// writing.
#include "platform/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/uucp_lock.h"
#include "platform/thread.h"

namespace quillon::platform {

int engineToRealPollMs(std::uint32_t ms);
bool setCustomBaud(int fd, std::uint32_t baud);  // custom_baud.cpp

namespace {

// How long closing gives bytes already handed over to leave while the line
// takes nothing.
constexpr std::uint32_t kCloseDrainMs = 500;

bool isOpen(const SerialPort& port) { return port.state == HandleState::open; }

// Nothing will pass again: what waits to go never can.
void markGone(SerialPort& port) {
  port.gone.store(true);
  port.pendingOffset = 0;
  port.pendingLength = 0;
}

// A descriptor that refuses a read or write for any reason but "not now"
// (EIO from a pty whose far end closed, ENXIO or ENODEV from a removed
// device) takes no part in a conversation again.
bool refused(ssize_t n) { return n < 0 && errno != EAGAIN && errno != EINTR; }

// poll's word for a hung-up or dead descriptor.
bool hungUp(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

speed_t standardSpeed(std::uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

// Writes what the descriptor takes now; true when something went.
bool flushPending(SerialPort& port) {
  bool progressed = false;
  while (port.pendingLength > 0) {
    ssize_t n = write(port.outFd, port.pending + port.pendingOffset, port.pendingLength);
    if (n > 0) {
      progressed = true;
      port.pendingOffset += static_cast<std::uint32_t>(n);
      port.pendingLength -= static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (refused(n)) markGone(port);
    break;
  }
  if (port.pendingLength == 0) port.pendingOffset = 0;
  return progressed;
}

// Writes straight to the descriptor while nothing waits in the buffer;
// the count it took.
std::uint32_t writeDirect(SerialPort& port, const std::uint8_t* data, std::uint32_t count) {
  std::uint32_t done = 0;
  while (done < count) {
    ssize_t n = write(port.outFd, data + done, count - done);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (refused(n)) markGone(port);
      break;
    }
  }
  return done;
}

// Moves the unsent bytes into the pending buffer as far as room allows.
std::uint32_t keepPending(SerialPort& port, const std::uint8_t* data, std::uint32_t count) {
  if (port.pendingOffset > 0 && port.pendingLength > 0) {
    std::memmove(port.pending, port.pending + port.pendingOffset, port.pendingLength);
  }
  port.pendingOffset = 0;
  std::uint32_t room = sizeof port.pending - port.pendingLength;
  std::uint32_t n = count < room ? count : room;
  std::memcpy(port.pending + port.pendingLength, data, n);
  port.pendingLength += n;
  return n;
}

// In raw mode a tty is readable for poll once VMIN bytes wait (VTIME 0),
// so a reader that needs n bytes sleeps through the pieces before them.
// Only the control characters change; a line that refuses (or whose
// settings are not this backend's own) keeps waking on every byte, which
// is slower but the same.
static_assert(sizeof(termios) <= sizeof(SerialPort::settings), "termios must fit the settings field");

void setWakeCount(SerialPort& port, std::uint8_t count) {
  // Only settings this backend applied itself are written back: a custom
  // speed lives outside termios, and a port it did not configure keeps
  // what it was given.
  if (!port.settingsKnown) return;
  termios t;
  std::memcpy(&t, port.settings, sizeof t);
  t.c_cc[VMIN] = count;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(port.fd, TCSANOW, &t) != 0) return;
  port.wakeCount = count;
  std::memcpy(port.settings, &t, sizeof t);
}

// A pipe or socket at its end of file reads as readable with nothing in it;
// a terminal never does (it reads as empty until a byte comes).
bool streamEnded(SerialPort& port) {
  if (!port.inputIsStream) return false;
  int n = 0;
  return ioctl(port.fd, FIONREAD, &n) == 0 && n == 0;
}

// The raw mode of configure, on a terminal of a pair: the speed, the
// character format and the flow settings stay the connection's own.
bool makeRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool sameTerminal(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && sa.st_rdev == sb.st_rdev;
}

// Takes standard input and output as the port's pair. Descriptors of its
// own (dup'ed), non-blocking, with what they were noted for closePort.
bool openPair(SerialPort& port) {
  int in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int out = in >= 0 ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (out < 0) {
    if (in >= 0) close(in);
    return false;
  }
  port.pair = true;
  port.fd = in;
  port.outFd = out;
  port.inputIsStream = !isatty(in);
  port.savedInFlags = fcntl(in, F_GETFL);
  port.savedOutFlags = fcntl(out, F_GETFL);
  fcntl(in, F_SETFL, port.savedInFlags | O_NONBLOCK);
  fcntl(out, F_SETFL, port.savedOutFlags | O_NONBLOCK);
  termios t;
  port.inTermiosSaved = isatty(in) && tcgetattr(in, &t) == 0;
  if (port.inTermiosSaved) std::memcpy(port.savedInTermios, &t, sizeof t);
  port.outTermiosSaved = isatty(out) && !sameTerminal(in, out) && tcgetattr(out, &t) == 0;
  if (port.outTermiosSaved) std::memcpy(port.savedOutTermios, &t, sizeof t);
  return true;
}

// Puts the pair's descriptors back as they were found and lets them go.
void closePair(SerialPort& port) {
  termios t;
  if (port.outTermiosSaved) {
    std::memcpy(&t, port.savedOutTermios, sizeof t);
    tcsetattr(port.outFd, TCSANOW, &t);
  }
  if (port.inTermiosSaved) {
    std::memcpy(&t, port.savedInTermios, sizeof t);
    tcsetattr(port.fd, TCSANOW, &t);
  }
  if (port.savedOutFlags >= 0) fcntl(port.outFd, F_SETFL, port.savedOutFlags);
  if (port.savedInFlags >= 0) fcntl(port.fd, F_SETFL, port.savedInFlags);
  close(port.outFd);
  close(port.fd);
  port.pair = false;
  port.inputIsStream = false;
  port.inTermiosSaved = false;
  port.outTermiosSaved = false;
}

}  // namespace

void buildDevicePath(char* out, std::size_t capacity, const char* portName) {
  // The pair is no device.
  if (std::strcmp(portName, kStandardStreamsName) == 0) {
    std::snprintf(out, capacity, "%s", kStandardStreamsName);
    return;
  }
  // "COMn" names the n-th serial port, as it does on Windows.
  if ((portName[0] == 'C' || portName[0] == 'c') && (portName[1] == 'O' || portName[1] == 'o') &&
      (portName[2] == 'M' || portName[2] == 'm') && std::isdigit(static_cast<unsigned char>(portName[3]))) {
    char* end = nullptr;
    long n = std::strtol(portName + 3, &end, 10);
    if (*end == '\0' && n >= 1) {
      std::snprintf(out, capacity, "/dev/ttyS%ld", n - 1);
      return;
    }
  }
  std::snprintf(out, capacity, "/dev/%s", portName);
}

bool openDevice(SerialPort& port, const char* devicePath) {
  port.pendingOffset = 0;
  port.pendingLength = 0;
  port.wakeCount = 0;
  port.settingsKnown = false;
  port.gone.store(false);
  if (std::strcmp(devicePath, kStandardStreamsName) == 0) {
    bool opened = openPair(port);
    port.state = opened ? HandleState::open : HandleState::invalid;
    if (!opened) port.fd = -1;
    return opened;
  }
  int fd;
  do {
    fd = open(devicePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    port.state = HandleState::invalid;
    port.fd = -1;
    return false;
  }
  // Exclusive use, as a Windows port is. The lock on the descriptor and the
  // UUCP lock file are what other serial programs look for, and they hold
  // for root as well; TIOCEXCL refuses a second open, except to root. A port
  // held by another program is left exactly as that program has it.
  uucp::Holder holder{};
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (held || !uucp::acquire(devicePath, port.lockPath, holder)) {
    close(fd);
    port.state = HandleState::invalid;
    port.fd = -1;
    return false;
  }
  ioctl(fd, TIOCEXCL);
  port.fd = fd;
  port.outFd = fd;
  port.state = HandleState::open;
  return true;
}

bool setTimeouts(SerialPort& port) {
  // Non-blocking reads already return at once with what is waiting.
  return isOpen(port);
}

bool configure(SerialPort& port, const LineSettings& s) {
  if (!isOpen(port)) return false;
  if (port.pair) {
    // Raw where a terminal is; pipes and sockets have no settings.
    if (port.inTermiosSaved && !makeRaw(port.fd)) return false;
    if (port.outTermiosSaved && !makeRaw(port.outFd)) return false;
    termios t;
    port.settingsKnown = port.inTermiosSaved && tcgetattr(port.fd, &t) == 0;
    if (port.settingsKnown) std::memcpy(port.settings, &t, sizeof t);
    port.wakeCount = 0;
    return true;
  }
  termios t;
  if (tcgetattr(port.fd, &t) != 0) return false;
  // Binary and raw: no echo, no line editing, no CR/LF mapping, no signals.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;

  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (s.byteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: return false;
  }
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  switch (s.parity) {
    case 0: break;
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: return false;
  }
  switch (s.stopBits) {
    case 0: t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
    case 2: t.c_cflag |= CSTOPB; break;
    default: return false;  // one and a half stop bits has no termios form
  }
  if (s.flowControl == 1) {
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
  } else if (s.flowControl == 2) {
    t.c_cflag |= CRTSCTS;
  }
  if (s.baudRate == 0) return false;
  speed_t speed = standardSpeed(s.baudRate);
  if (speed != B0) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  if (tcsetattr(port.fd, TCSANOW, &t) != 0) return false;
  port.wakeCount = 0;
  port.settingsKnown = speed != B0;
  std::memcpy(port.settings, &t, sizeof t);
  if (speed == B0 && !setCustomBaud(port.fd, s.baudRate)) return false;
  return true;
}

void setQueueSizes(SerialPort&) {}

bool setEventMask(SerialPort& port) { return isOpen(port); }

bool ensureIoEvent(SerialPort&) { return true; }

void closePort(SerialPort& port) {
  if (isOpen(port) && port.pair) {
    finishWrites(port, kCloseDrainMs);
    closePair(port);
  } else if (isOpen(port)) {
    // Bytes already handed over get a moment to leave, as from a driver's queue.
    finishWrites(port, kCloseDrainMs);
    // A serial device keeps its settings after close: leave it as opened.
    if (port.wakeCount > 1) setWakeCount(port, 0);
    // The exclusive flag stays on the device after close: take it off, so
    // the next program can open the port.
    ioctl(port.fd, TIOCNXCL);
    close(port.fd);
    uucp::release(port.lockPath);
  }
  port.fd = -1;
  port.outFd = -1;
  port.state = HandleState::none;
  port.pendingOffset = 0;
  port.pendingLength = 0;
  port.gone.store(false);
}

bool lineGone(const SerialPort& port) { return port.gone.load(); }

// A hung-up line reads as empty, never as an error: poll tells (and a
// stream that is readable with nothing in it has ended).
void noticeHangUp(SerialPort& port) {
  if (port.gone.load()) return;
  pollfd p{port.fd, POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && (hungUp(p.revents) || ((p.revents & POLLIN) && streamEnded(port)))) markGone(port);
}

std::int32_t inputCount(SerialPort& port) {
  if (!isOpen(port)) return 0;
  if (port.pendingLength > 0) flushPending(port);
  int n = 0;
  if (ioctl(port.fd, FIONREAD, &n) != 0 || n < 0) n = 0;
  if (n == 0) noticeHangUp(port);
  return n;
}

std::int32_t queuedInputCount(const SerialPort& port) {
  int n = 0;
  if (!isOpen(port) || ioctl(port.fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return n;
}

std::uint32_t readWaiting(SerialPort& port, std::uint8_t* buffer, std::uint32_t max) {
  // A line gone still gives up what it had already received.
  if (!isOpen(port) || max == 0) return 0;
  if (port.pendingLength > 0) flushPending(port);
  for (;;) {
    ssize_t n = read(port.fd, buffer, max);
    if (n > 0) return static_cast<std::uint32_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (refused(n) || (n == 0 && port.inputIsStream)) markGone(port);
    // A hung-up tty reads 0 bytes, like an empty one.
    if (n == 0) noticeHangUp(port);
    return 0;
  }
}

std::uint32_t writeSome(SerialPort& port, const std::uint8_t* data, std::uint32_t count) {
  if (!isOpen(port) || port.gone.load()) return 0;
  flushPending(port);
  std::uint32_t done = port.pendingLength == 0 ? writeDirect(port, data, count) : 0;
  if (done < count && !port.gone.load()) done += keepPending(port, data + done, count - done);
  return done;
}

WaitResult waitForRoom(SerialPort& port, Event* stop, std::uint32_t ms) {
  std::uint64_t deadline = nowMs() + ms;
  bool usable = isOpen(port);
  for (;;) {
    if (port.gone.load()) return WaitResult::gone;
    if (usable) {
      flushPending(port);
      if (port.gone.load()) return WaitResult::gone;
      if (port.pendingLength < sizeof port.pending) return WaitResult::room;
    }
    std::uint64_t now = nowMs();
    if (now >= deadline) return WaitResult::timedOut;
    pollfd p[2];
    nfds_t n = 0;
    int stopSlot = -1;
    if (usable) p[n++] = pollfd{port.outFd, POLLOUT, 0};
    if (stop && stop->created) {
      p[n] = pollfd{stop->fd, POLLIN, 0};
      stopSlot = static_cast<int>(n++);
    }
    std::uint32_t left = static_cast<std::uint32_t>(deadline - now);
    int r = n > 0 ? poll(p, n, engineToRealPollMs(left)) : (sleepMs(left), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return WaitResult::timedOut;
    if (stopSlot >= 0 && (p[stopSlot].revents & POLLIN)) return WaitResult::stopped;
    if (usable && hungUp(p[0].revents)) {
      markGone(port);
      return WaitResult::gone;
    }
  }
}

void finishWrites(SerialPort& port, std::uint32_t ms) {
  std::uint64_t deadline = nowMs() + ms;
  while (isOpen(port) && port.pendingLength > 0) {
    if (flushPending(port)) deadline = nowMs() + ms;
    std::uint64_t now = nowMs();
    if (port.pendingLength == 0 || now >= deadline) return;
    pollfd p{port.outFd, POLLOUT, 0};
    if (poll(&p, 1, engineToRealPollMs(static_cast<std::uint32_t>(deadline - now))) < 0 && errno != EINTR) return;
    if (hungUp(p.revents)) {
      markGone(port);
      return;
    }
  }
}

void dropUnsentWrites(SerialPort& port) {
  port.pendingOffset = 0;
  port.pendingLength = 0;
}

void discardUnsent(SerialPort& port) {
  dropUnsentWrites(port);
  if (isOpen(port)) tcflush(port.outFd, TCOFLUSH);
}

void purgeInput(SerialPort& port) {
  if (!isOpen(port)) return;
  if (!port.inputIsStream) {
    tcflush(port.fd, TCIFLUSH);
    return;
  }
  // A pipe or socket has no queue to flush: what waits now is read and dropped.
  int waiting = 0;
  if (ioctl(port.fd, FIONREAD, &waiting) != 0) return;
  std::uint8_t scrap[4096];
  while (waiting > 0) {
    ssize_t n = read(port.fd, scrap, waiting < static_cast<int>(sizeof scrap) ? waiting : sizeof scrap);
    if (n <= 0) return;
    waiting -= static_cast<int>(n);
  }
}

bool escapeFunction(SerialPort& port, std::uint32_t code) {
  if (!isOpen(port)) return false;
  int bits = 0;
  switch (code) {
    case 1: return tcflow(port.outFd, TCOOFF) == 0;
    case 2: return tcflow(port.outFd, TCOON) == 0;
    case 3: bits = TIOCM_RTS; return ioctl(port.fd, TIOCMBIS, &bits) == 0;
    case 4: bits = TIOCM_RTS; return ioctl(port.fd, TIOCMBIC, &bits) == 0;
    case 5: bits = TIOCM_DTR; return ioctl(port.fd, TIOCMBIS, &bits) == 0;
    case 6: bits = TIOCM_DTR; return ioctl(port.fd, TIOCMBIC, &bits) == 0;
    case 7: return true;  // a printer reset; serial lines have nothing to reset
    case 8: return ioctl(port.fd, TIOCSBRK) == 0;
    case 9: return ioctl(port.fd, TIOCCBRK) == 0;
    default: return false;
  }
}

bool modemStatus(SerialPort& port, std::uint32_t& bits) {
  bits = 0;
  int lines = 0;
  if (!isOpen(port) || ioctl(port.fd, TIOCMGET, &lines) != 0) return false;
  if (lines & TIOCM_CTS) bits |= 0x10;
  if (lines & TIOCM_DSR) bits |= 0x20;
  if (lines & TIOCM_RNG) bits |= 0x40;
  if (lines & TIOCM_CAR) bits |= 0x80;
  return true;
}

WaitResult waitForInput(SerialPort& port, Event* stop, std::uint32_t ms, std::uint32_t atLeast) {
  std::uint64_t deadline = nowMs() + ms;
  bool lineUsable = isOpen(port);
  if (lineUsable && port.gone.load()) return inputCount(port) > 0 ? WaitResult::input : WaitResult::gone;
  std::uint32_t capped = atLeast < kWakeCountLimit ? atLeast : kWakeCountLimit;
  std::uint8_t wake = capped <= 1 ? 0 : static_cast<std::uint8_t>(capped);
  if (lineUsable && wake != port.wakeCount && (wake > 1 || port.wakeCount > 1)) setWakeCount(port, wake);
  for (;;) {
    pollfd p[3];
    nfds_t n = 0;
    int portSlot = -1;
    int outSlot = -1;
    int stopSlot = -1;
    if (lineUsable) {
      // A pair's output is a descriptor of its own.
      bool draining = port.pendingLength > 0;
      short events = POLLIN;
      if (draining && port.outFd == port.fd) events |= POLLOUT;
      p[n] = pollfd{port.fd, events, 0};
      portSlot = static_cast<int>(n++);
      if (draining && port.outFd != port.fd) {
        p[n] = pollfd{port.outFd, POLLOUT, 0};
        outSlot = static_cast<int>(n++);
      }
    }
    if (stop && stop->created) {
      p[n] = pollfd{stop->fd, POLLIN, 0};
      stopSlot = static_cast<int>(n++);
    }
    std::uint64_t now = nowMs();
    if (now >= deadline) return WaitResult::timedOut;
    int left = engineToRealPollMs(static_cast<std::uint32_t>(deadline - now));
    int r = n > 0 ? poll(p, n, left) : (sleepMs(static_cast<std::uint32_t>(deadline - now)), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::timedOut;
    }
    if (r == 0) return WaitResult::timedOut;
    if (stopSlot >= 0 && (p[stopSlot].revents & POLLIN)) return WaitResult::stopped;
    if (portSlot >= 0) {
      short ev = p[portSlot].revents;
      // A hung-up line (the far end of a pty closed, a device removed, a
      // pipe or socket at its end) is readable for poll; what it received
      // before goes first.
      if (hungUp(ev) || ((ev & POLLIN) && streamEnded(port))) {
        markGone(port);
        return inputCount(port) > 0 ? WaitResult::input : WaitResult::gone;
      }
      if (ev & POLLIN) return WaitResult::input;
      short out = outSlot >= 0 ? p[outSlot].revents : ev;
      if (outSlot >= 0 && hungUp(out)) {
        markGone(port);
        return WaitResult::gone;
      }
      if (out & POLLOUT) flushPending(port);
      if (port.gone.load()) return WaitResult::gone;
    }
  }
}

}  // namespace quillon::platform
