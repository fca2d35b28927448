// Serial port names and the port list on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common.h"
#include "ports_cmd.h"

namespace quillon::cli {
namespace {

constexpr std::size_t kMaxPortName = 9;
constexpr char kDev[] = "/dev/";
constexpr char kSysTty[] = "/sys/class/tty";

bool underDev(const std::string& path, std::string& rest) {
  if (path.compare(0, std::strlen(kDev), kDev) != 0) return false;
  rest = path.substr(std::strlen(kDev));
  return true;
}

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

}  // namespace

const char kPortHelp[] = "port name (ttyUSB0, pts/7, COM1) or device path (/dev/ttyUSB0)";
const char kTransferPortHelp[] =
    "port name (ttyUSB0, pts/7, COM1) or device path (/dev/ttyUSB0), or - for --stdio";
const char kStdioHelp[] =
    "the line is standard input and output (a terminal program's transfer helper); progress and messages go to "
    "stderr";
// termios has no one and a half.
const std::vector<StopBitsName> kStopBitsNames{{"1", StopBitsOne}, {"2", StopBitsTwo}};
const char kStopBitsHelp[] = "1 or 2";

std::optional<std::string> portNameFor(const std::string& given, std::string& error) {
  if (given.empty()) {
    error = "the port name is empty";
    return std::nullopt;
  }
  if (given == "-") {
    error = "- is standard input and output, the line of send --stdio and receive --stdio only";
    return std::nullopt;
  }
  std::string name = given;
  if (given[0] == '/') {
    std::string rest;
    if (!underDev(given, rest) || rest.empty()) {
      error = "the library opens ports under /dev/ only; " + given + " is not there";
      return std::nullopt;
    }
    name = rest;
    if (name.size() > kMaxPortName) {
      // A long link name may stand for a short device name.
      char real[PATH_MAX];
      std::string realRest;
      if (realpath(given.c_str(), real) != nullptr && underDev(real, realRest) &&
          realRest.size() <= kMaxPortName) {
        name = realRest;
      }
    }
  }
  if (name.size() > kMaxPortName) {
    error = "the library takes port names of at most 9 characters (the device path without /dev/); \"" +
            name + "\" has " + std::to_string(name.size());
    return std::nullopt;
  }
  if (name.find("..") != std::string::npos) {
    error = "the port name \"" + name + "\" leaves /dev/";
    return std::nullopt;
  }
  return name;
}

std::string whyPortFails(const std::string& portName) {
  // The device the library opens for the name: "COMn" is /dev/ttyS(n-1).
  std::string path = "/dev/" + portName;
  if (portName.size() > 3 && strncasecmp(portName.c_str(), "COM", 3) == 0) {
    char* end = nullptr;
    long n = std::strtol(portName.c_str() + 3, &end, 10);
    if (*end == '\0' && n >= 1) path = "/dev/ttyS" + std::to_string(n - 1);
  }
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  switch (errno) {
    case EBUSY: return path + " is in use by another program";
    case EACCES:
    case EPERM: return "permission denied for " + path + " (serial devices belong to the dialout group)";
    case ENOENT:
    case ENXIO:
    case ENODEV: return "no such device: " + path;
    default: return path + ": " + systemReason(errno);
  }
}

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

}  // namespace quillon::cli
