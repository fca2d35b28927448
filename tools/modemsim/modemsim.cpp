// modemsim: Hayes AT-command data modems on pseudo-terminals, wired to each
// other through an emulated telephone network. Each modem has a number given
// on the command line; dialling a modem's number rings it, answering connects
// the two lines into one cable. Prints the port names of the modems (the pty
// slaves without "/dev/", as the library's port names are) on its first line
// of output, then runs until it is terminated.
//
//   modemsim [--guard-ms N] [--ring-ms N] [--rings N] NUMBER NUMBER...
//
// Commands: AT, ATZ, ATE0/ATE1, ATD<number>, ATA, ATH, ATO, and V, Q, X, L,
// M, S, & settings (accepted and ignored). "+++" between guard times leaves
// data mode for online command mode. A dial to a modem that is in a call (or
// dialling, or ringing) gets BUSY; to an unknown number, NO CARRIER.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Mode { command, dialing, ringing, data, onlineCommand };

struct Modem {
  std::string number;
  int master = -1;
  int holder = -1;  // a slave descriptor, so the master never sees a hang-up
  std::string portName;
  Mode mode = Mode::command;
  int peer = -1;
  bool echo = true;
  std::string commandLine;
  std::string out;  // bytes waiting to go to this modem's port
  std::int64_t lastFromPort = 0;
  int plusCount = 0;
  std::int64_t lastPlus = 0;
  bool escapePending = false;
  std::int64_t nextRing = 0;
  int ringsLeft = 0;
};

std::vector<Modem> modems;
std::int64_t guardMs = 1000;
std::int64_t ringMs = 2000;
int maxRings = 8;

std::int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void result(Modem& m, const char* text) { m.out += std::string("\r\n") + text + "\r\n"; }

void toCommandMode(Modem& m) {
  m.mode = Mode::command;
  m.peer = -1;
  m.escapePending = false;
  m.plusCount = 0;
}

// Ends m's call; the other side hears NO CARRIER (or its ringing stops).
void hangUp(Modem& m) {
  if (m.peer >= 0) {
    Modem& p = modems[m.peer];
    if (p.mode == Mode::ringing) {
      toCommandMode(p);
    } else {
      toCommandMode(p);
      result(p, "NO CARRIER");
    }
  }
  toCommandMode(m);
}

void dial(int self, const std::string& digits) {
  Modem& m = modems[self];
  int callee = -1;
  for (std::size_t i = 0; i < modems.size(); ++i) {
    if (modems[i].number == digits) callee = static_cast<int>(i);
  }
  if (callee < 0) {
    result(m, "NO CARRIER");
    return;
  }
  Modem& c = modems[callee];
  if (callee == self || c.mode != Mode::command) {
    result(m, "BUSY");
    return;
  }
  m.mode = Mode::dialing;
  m.peer = callee;
  c.mode = Mode::ringing;
  c.peer = self;
  c.ringsLeft = maxRings;
  c.nextRing = nowMs();
}

void answer(int self) {
  Modem& m = modems[self];
  if (m.mode != Mode::ringing) {
    result(m, "NO CARRIER");
    return;
  }
  Modem& caller = modems[m.peer];
  m.mode = Mode::data;
  caller.mode = Mode::data;
  m.lastFromPort = caller.lastFromPort = nowMs();
  result(m, "CONNECT 115200");
  result(caller, "CONNECT 115200");
}

// Runs one command line; the result code is written unless a call
// operation reports its own.
void execute(int self, const std::string& lineText) {
  Modem& m = modems[self];
  std::string s;
  for (char c : lineText) {
    if (c != ' ') s += c;
  }
  if (s.size() < 2 || std::toupper(static_cast<unsigned char>(s[0])) != 'A' ||
      std::toupper(static_cast<unsigned char>(s[1])) != 'T') {
    if (!s.empty()) result(m, "ERROR");
    return;
  }
  std::size_t i = 2;
  auto number = [&]() {
    int n = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) n = n * 10 + (s[i++] - '0');
    return n;
  };
  while (i < s.size()) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
    switch (c) {
      case 'E': m.echo = number() != 0; break;
      case 'V': case 'Q': case 'X': case 'L': case 'M': number(); break;
      case 'Z': number(); if (m.mode == Mode::onlineCommand) hangUp(m); m.echo = true; break;
      case 'H':
        number();
        if (m.mode == Mode::onlineCommand || m.mode == Mode::ringing) hangUp(m);
        break;
      case '&': if (i < s.size()) ++i; number(); break;
      case 'S':
        number();
        if (i < s.size() && s[i] == '=') { ++i; number(); }
        else if (i < s.size() && s[i] == '?') { ++i; m.out += "\r\n000\r\n"; }
        break;
      case 'O':
        number();
        if (m.mode == Mode::onlineCommand) {
          m.mode = Mode::data;
          result(m, "CONNECT 115200");
        } else {
          result(m, "NO CARRIER");
        }
        return;
      case 'D': {
        std::string digits;
        for (; i < s.size(); ++i) {
          char d = s[i];
          if (std::isdigit(static_cast<unsigned char>(d)) || d == '*' || d == '#') digits += d;
        }
        if (m.mode == Mode::onlineCommand) { result(m, "ERROR"); return; }
        dial(self, digits);
        return;
      }
      case 'A': answer(self); return;
      default: result(m, "ERROR"); return;
    }
  }
  result(m, "OK");
}

void fromPort(int self, const char* bytes, std::size_t n) {
  Modem& m = modems[self];
  std::int64_t now = nowMs();
  for (std::size_t k = 0; k < n; ++k) {
    char c = bytes[k];
    switch (m.mode) {
      case Mode::dialing:
        // Any character ends a dial in progress.
        hangUp(m);
        result(m, "NO CARRIER");
        break;
      case Mode::data: {
        bool quietBefore = now - m.lastFromPort >= guardMs;
        if (c == '+' && (m.plusCount == 0 ? quietBefore : now - m.lastPlus < guardMs) && m.plusCount < 3) {
          ++m.plusCount;
          m.lastPlus = now;
          m.escapePending = m.plusCount == 3;
        } else {
          m.plusCount = 0;
          m.escapePending = false;
        }
        m.lastFromPort = now;
        if (m.peer >= 0) modems[m.peer].out += c;
        break;
      }
      default:
        if (m.echo) m.out += c;
        if (c == '\r') {
          std::string lineText = m.commandLine;
          m.commandLine.clear();
          execute(self, lineText);
        } else if (c == 8 || c == 127) {
          if (!m.commandLine.empty()) m.commandLine.pop_back();
        } else if (c != '\n' && m.commandLine.size() < 256) {
          m.commandLine += c;
        }
        break;
    }
  }
  if (m.mode != Mode::data) m.lastFromPort = now;
}

void timers() {
  std::int64_t now = nowMs();
  for (Modem& m : modems) {
    if (m.mode == Mode::data && m.escapePending && now - m.lastPlus >= guardMs) {
      m.escapePending = false;
      m.plusCount = 0;
      m.mode = Mode::onlineCommand;
      result(m, "OK");
    }
    if (m.mode == Mode::ringing && now >= m.nextRing) {
      if (m.ringsLeft-- <= 0) {
        Modem& caller = modems[m.peer];
        toCommandMode(caller);
        result(caller, "NO ANSWER");
        toCommandMode(m);
      } else {
        result(m, "RING");
        m.nextRing = now + ringMs;
      }
    }
  }
}

bool openModem(Modem& m) {
  int slave = -1;
  char name[64];
  if (openpty(&m.master, &slave, name, nullptr, nullptr) != 0) return false;
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL;
  tcsetattr(slave, TCSANOW, &t);
  m.holder = slave;
  m.portName = std::string(name).substr(5);
  fcntl(m.master, F_SETFL, fcntl(m.master, F_GETFL) | O_NONBLOCK);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    if ((arg == "--guard-ms" || arg == "--ring-ms" || arg == "--rings") && a + 1 < argc) {
      long v = std::strtol(argv[++a], nullptr, 10);
      if (arg == "--guard-ms") guardMs = v;
      else if (arg == "--ring-ms") ringMs = v;
      else maxRings = static_cast<int>(v);
    } else {
      Modem m;
      m.number = arg;
      modems.push_back(m);
    }
  }
  if (modems.size() < 2) {
    std::fprintf(stderr, "usage: modemsim [--guard-ms N] [--ring-ms N] [--rings N] NUMBER NUMBER...\n");
    return 2;
  }
  std::string names;
  for (Modem& m : modems) {
    if (!openModem(m)) {
      std::perror("openpty");
      return 1;
    }
    names += (names.empty() ? "" : " ") + m.portName;
  }
  std::printf("%s\n", names.c_str());
  std::fflush(stdout);

  std::vector<pollfd> fds(modems.size());
  for (;;) {
    for (std::size_t i = 0; i < modems.size(); ++i) {
      Modem& m = modems[i];
      // Take from a port only while the far side's queue has room.
      bool room = m.mode != Mode::data || m.peer < 0 || modems[m.peer].out.size() < 65536;
      fds[i] = pollfd{m.master, static_cast<short>((room ? POLLIN : 0) | (m.out.empty() ? 0 : POLLOUT)), 0};
    }
    poll(fds.data(), fds.size(), 5);
    for (std::size_t i = 0; i < modems.size(); ++i) {
      Modem& m = modems[i];
      if (fds[i].revents & POLLIN) {
        char buf[4096];
        ssize_t r = read(m.master, buf, sizeof buf);
        if (r > 0) fromPort(static_cast<int>(i), buf, static_cast<std::size_t>(r));
      }
    }
    timers();
    for (Modem& m : modems) {
      while (!m.out.empty()) {
        ssize_t w = write(m.master, m.out.data(), m.out.size());
        if (w <= 0) break;
        m.out.erase(0, static_cast<std::size_t>(w));
      }
    }
  }
}
