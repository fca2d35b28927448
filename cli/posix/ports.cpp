// Serial port names and the port list on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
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
#include "platform/posix/uucp_lock.h"
#include "ports_cmd.h"

namespace quillon::cli {
namespace {

// Counts the part after /dev/, so "ttyUSB0" uses 7 of the 9.
constexpr std::size_t kMaxPortName = 9;
constexpr char kDev[] = "/dev/";
constexpr char kSysTty[] = "/sys/class/tty";

// Writes rest only when the path begins with /dev/; otherwise it is left as it was.
bool underDev(const std::string& path, std::string& rest) {
  if (path.compare(0, std::strlen(kDev), kDev) != 0) return false;
  rest = path.substr(std::strlen(kDev));
  return true;
}

// Gives the last component of a link's target: a link ending in "drivers/usbserial" gives
// "usbserial". The result is empty when path is no link or cannot be read.
std::string linkBase(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string t(target, static_cast<std::size_t>(n));
  auto slash = t.find_last_of('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// A file that cannot be opened gives an empty string, which callers treat as not known.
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

// The device the library opens for the name: "COMn" is /dev/ttyS(n-1).
std::string devicePathFor(const std::string& portName) {
  // COM is matched in either case and needs something after it: "com3" becomes /dev/ttyS2. "COM0"
  // and "COM1x" do not pass the checks below and are used as plain names under /dev/.
  if (portName.size() > 3 && strncasecmp(portName.c_str(), "COM", 3) == 0) {
    char* end = nullptr;
    long n = std::strtol(portName.c_str() + 3, &end, 10);
    if (*end == '\0' && n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return "/dev/" + portName;
}

// "picocom (process 1234)", or "process 1234" when its name cannot be read.
std::string processText(int pid) {
  // A lock outlives the process that took it in a child that inherited it.
  if (kill(pid, 0) != 0 && errno == ESRCH) return "another program";
  std::string name = firstLine("/proc/" + std::to_string(pid) + "/comm");
  std::string number = "process " + std::to_string(pid);
  return name.empty() ? number : name + " (" + number + ")";
}

// The process holding a flock on the file, from the kernel's list of locks;
// 0 when it does not say.
int flockHolder(const struct stat& file) {
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"; waiters carry "->".
    if (line.find("FLOCK") == std::string::npos || line.find("->") != std::string::npos) continue;
    int pid = 0;
    unsigned devMajor = 0, devMinor = 0;
    unsigned long long inode = 0;
    // Device numbers in this list are hexadecimal and the inode is decimal: "00:19:5" is major 0,
    // minor 25, inode 5. Skipped fields do not count, so a full match yields 4.
    if (std::sscanf(line.c_str(), "%*d: FLOCK %*s %*s %d %x:%x:%llu", &pid, &devMajor, &devMinor, &inode) == 4 &&
        devMajor == major(file.st_dev) && devMinor == minor(file.st_dev) && inode == file.st_ino) {
      return pid;
    }
  }
  return 0;
}

std::string lockFileText(const platform::uucp::Holder& holder) {
  if (holder.pid == 0) return "its lock file " + std::string(holder.path) + " is being written";
  return processText(holder.pid) + " holds its lock file " + holder.path;
}

// The group of the device is dialout and this user is not in it.
bool outsideDialout(const struct stat& device) {
  group* g = getgrgid(device.st_gid);
  if (g == nullptr || std::strcmp(g->gr_name, "dialout") != 0) return false;
  // getgroups need not include the effective group, so that one is compared separately.
  if (getegid() == device.st_gid) return false;
  gid_t groups[256];
  int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] == device.st_gid) return false;
  }
  return true;
}

// Adds the most useful hint it can find: the dialout advice first, else the owner and group of the
// device. When the lookups fail, only the plain sentence remains.
std::string permissionText(const std::string& path) {
  std::string text = "permission denied for " + path;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return text;
  if (outsideDialout(st)) return text + " (serial devices belong to the dialout group: sudo usermod -aG dialout $USER)";
  passwd* owner = getpwuid(st.st_uid);
  group* g = getgrgid(st.st_gid);
  if (owner == nullptr || g == nullptr) return text;
  return text + " (it belongs to user " + owner->pw_name + " and group " + g->gr_name + ")";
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

// Turns what the user typed into the name the library expects, relative to /dev/: "/dev/pts/7"
// becomes "pts/7". A name without a leading slash is not looked up, only checked for length and
// "..". On nullopt, error holds a full sentence for the user.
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
    // Refuses "/dev/" by itself too, as no name is left after it.
    if (!underDev(given, rest) || rest.empty()) {
      error = "the library opens ports under /dev/ only; " + given + " is not there";
      return std::nullopt;
    }
    name = rest;
    if (name.size() > kMaxPortName) {
      // A long link name may stand for a short device name.
      char real[PATH_MAX];
      std::string realRest;
      // A long path such as one under /dev/serial/by-id/ usually links to a device like ttyUSB0,
      // whose short name is used instead. If that does not fit either, the long name stays and is
      // refused below.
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
  // Length alone would let "../tmp/x" through with its 8 characters, and devicePathFor would make
  // /dev/../tmp/x of it.
  if (name.find("..") != std::string::npos) {
    error = "the port name \"" + name + "\" leaves /dev/";
    return std::nullopt;
  }
  return name;
}

// Finds the reason by opening the port itself and repeating the checks in turn: the open, the lock
// file, the flock, and whether it is a terminal. An empty result means that none of them failed.
std::string whyPortFails(const std::string& portName) {
  std::string path = devicePathFor(portName);
  std::string inUse = path + " is in use by another program";
  platform::uucp::Holder holder{};
  // O_NOCTTY keeps the port from becoming the tool's controlling terminal, and O_NONBLOCK keeps
  // open from waiting for a carrier signal.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case EBUSY:
        return platform::uucp::findHolder(path.c_str(), holder) ? inUse + ": " + lockFileText(holder) : inUse;
      case EACCES:
      case EPERM: return permissionText(path);
      case ENOENT:
      case ENXIO:
      case ENODEV: return "no such device: " + path;
      default: return path + ": " + systemReason(errno);
    }
  }
  // The locks the library takes, as it meets them.
  std::string why;
  struct stat st {};
  termios t;
  if (platform::uucp::findHolder(path.c_str(), holder)) {
    why = inUse + ": " + lockFileText(holder);
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // A pid of 0 means that the holder could not be found, and the text then speaks of another
    // program.
    int pid = fstat(fd, &st) == 0 ? flockHolder(st) : 0;
    why = inUse + ": " + (pid > 0 ? processText(pid) : std::string("another program")) + " holds a lock on it";
  } else if (tcgetattr(fd, &t) != 0) {
    why = path + " is not a serial port: " + (errno == ENOTTY ? "it is no terminal device" : systemReason(errno));
  }
  close(fd);
  return why;
}

// Keeps the port open from the constructor to the destructor, so it is not closed between the
// preset and the library's own open.
struct FlowPreset::State {
  int fd = -1;
};

// Sets the flow control flags that the library's own set-up leaves alone, so it must be
// constructed before the library opens the port. It reports no errors: a port that cannot be
// opened or is held elsewhere is left unchanged.
FlowPreset::FlowPreset(const std::string& portName, FlowChoice choice) : state_(std::make_unique<State>()) {
  std::string path = devicePathFor(portName);
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // the library's open says why
  state_->fd = fd;
  // A port another program holds is left as that program has it.
  platform::uucp::Holder holder{};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || platform::uucp::findHolder(path.c_str(), holder)) return;
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    // The library sets CRTSCTS for rtscts, and only the characters for xonxoff.
    if (choice != FlowChoice::rtscts) t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    // All three flags are cleared first, so software flow control left by an earlier program does
    // not survive into a choice that does not want it.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (choice == FlowChoice::xonxoff) t.c_iflag |= IXON | IXOFF;
    tcsetattr(fd, TCSANOW, &t);
  }
  // The library takes the lock next.
  flock(fd, LOCK_UN);
}

FlowPreset::~FlowPreset() {
  if (state_->fd >= 0) close(state_->fd);
}

// Lists the kernel's terminal devices that have a device behind them, with driver and access for
// this user. An empty list is still a success; only an unreadable folder fails.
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
      // Counted and not listed, so that the closing note can say how many were left out.
      ++hidden;
      continue;
    }
    std::string dev = "/dev/" + name;
    struct stat st {};
    // Access needs both reading and writing. The dialout advice is given only when joining that
    // group is what this user lacks; other refusals show a plain "no".
    std::string state = access(dev.c_str(), R_OK | W_OK) == 0                 ? "yes"
                        : stat(dev.c_str(), &st) == 0 && outsideDialout(st) ? "no (join the dialout group)"
                                                                             : "no";
    rows.push_back({name, driver.empty() ? "?" : driver, state});
  }
  closedir(dir);
  // Names are compared as text, so ttyUSB10 comes before ttyUSB2.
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
