#include "ports_cmd.h"

#include <dirent.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <vector>

#include "QuillonWin32.h"

namespace quillon::cli {
namespace {

constexpr char kSysTty[] = "/sys/class/tty";
constexpr unsigned char kQuitKey = 0x1d;  // Ctrl-]
constexpr double kQuietAfterInput = 1.0;

std::string linkBase(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string t(target, static_cast<std::size_t>(n));
  auto slash = t.find_last_of('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The legacy 8250 driver lists ttyS ports that have no hardware behind
// them; their UART type reads 0.
bool phantomUart(const std::string& name) {
  return name.rfind("ttyS", 0) == 0 && firstLine(std::string(kSysTty) + "/" + name + "/type") == "0";
}

// Puts a terminal on stdin into raw mode for the life of the object.
class RawStdin {
 public:
  RawStdin() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) active_ = true;
  }
  ~RawStdin() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawStdin(const RawStdin&) = delete;
  RawStdin& operator=(const RawStdin&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

bool writeAll(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int runPorts() {
  DIR* dir = opendir(kSysTty);
  if (dir == nullptr) {
    std::fprintf(stderr, "quillon: %s cannot be read\n", kSysTty);
    return kExitFailed;
  }
  struct Row {
    std::string name, driver, access;
  };
  std::vector<Row> rows;
  int hidden = 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name[0] == '.') continue;
    std::string base = std::string(kSysTty) + "/" + name;
    if (access((base + "/device").c_str(), F_OK) != 0) continue;  // virtual consoles and the like
    std::string driver = linkBase(base + "/device/driver");
    if (phantomUart(name)) {
      ++hidden;
      continue;
    }
    std::string dev = "/dev/" + name;
    std::string state = access(dev.c_str(), R_OK | W_OK) == 0 ? "yes" : "no (see the dialout group)";
    rows.push_back({name, driver.empty() ? "?" : driver, state});
  }
  closedir(dir);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  if (rows.empty()) {
    std::printf("No serial devices found.\n");
  } else {
    std::printf("%-10s %-14s %-16s %s\n", "PORT", "DEVICE", "DRIVER", "ACCESS");
    for (const auto& r : rows) {
      std::printf("%-10s %-14s %-16s %s\n", r.name.c_str(), ("/dev/" + r.name).c_str(), r.driver.c_str(),
                  r.access.c_str());
    }
  }
  if (hidden > 0) std::printf("(%d legacy ttyS ports without hardware not shown)\n", hidden);
  std::printf(
      "Pseudo-terminals (pts/N) are not listed; give one as --port pts/N. quillon demo makes its own\n"
      "pair, and tools/linesim joins two and prints their names.\n");
  return kExitOk;
}

int terminalLoop(int channel, bool followCall) {
  constexpr int kLineDisconnected = LineStatusDisconnected;
  RawStdin raw;
  if (raw.active()) std::fprintf(stderr, "Connected. Ctrl-] quits.\r\n");
  bool inputOpen = true;
  double lastActivity = nowSeconds();
  unsigned char buffer[3000];
  for (;;) {
    if (interrupted()) return interruptExitStatus();
    // Line events reach the library inside calls such as this one.
    if (followCall && GetLineStatus(channel) == kLineDisconnected) {
      std::fprintf(stderr, "%sThe call ended.\n", raw.active() ? "\r" : "");
      return kExitOk;
    }
    if (inputOpen) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
          inputOpen = false;
          lastActivity = nowSeconds();
        } else {
          auto* end = buffer + n;
          auto* quit = raw.active() ? std::find(buffer, end, kQuitKey) : end;
          unsigned sent = 0;
          if (quit > buffer) SendData(channel, buffer, static_cast<unsigned>(quit - buffer), &sent);
          if (quit != end) return kExitOk;
        }
      }
    } else {
      sleepMs(20);
    }
    unsigned received = 0;
    ReceiveData(channel, buffer, sizeof buffer, &received);
    if (received > 0) {
      if (!writeAll(STDOUT_FILENO, buffer, received)) return kExitFailed;
      lastActivity = nowSeconds();
    }
    // Piped input: stay until the line has been quiet a moment after it ends.
    if (!inputOpen && nowSeconds() - lastActivity > kQuietAfterInput) return kExitOk;
  }
}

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
  if (isatty(STDIN_FILENO)) std::fprintf(stderr, "\nDisconnected.\n");
  return status;
}

}  // namespace quillon::cli
