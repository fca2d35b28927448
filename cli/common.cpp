#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "QuillonWin32.h"

namespace quillon::cli {
namespace {

constexpr std::size_t kMaxPortName = 9;
constexpr char kDev[] = "/dev/";

volatile std::sig_atomic_t interruptSignal = 0;

extern "C" void onInterrupt(int number) {
  if (interruptSignal == 0) interruptSignal = number;
}

bool underDev(const std::string& path, std::string& rest) {
  if (path.compare(0, std::strlen(kDev), kDev) != 0) return false;
  rest = path.substr(std::strlen(kDev));
  return true;
}

}  // namespace

const ProtocolName* findProtocol(const std::string& name) {
  for (const auto& p : kProtocols) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::vector<std::string> protocolNames() {
  std::vector<std::string> names;
  for (const auto& p : kProtocols) names.emplace_back(p.name);
  return names;
}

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

std::string takeFeedback(int channel) {
  char buffer[300] = {};
  int length = 0;
  GetFeedback(channel, buffer, &length);
  if (length < 0) length = 0;
  if (length > static_cast<int>(sizeof buffer) - 1) length = sizeof buffer - 1;
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string currentFileName(int channel) {
  char buffer[100] = {};
  int length = 0;
  XferGetCurrFileName(channel, buffer, &length);
  if (length < 0) length = 0;
  if (length > static_cast<int>(sizeof buffer) - 1) length = sizeof buffer - 1;
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string systemReason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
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

std::optional<std::string> openPort(int channel, const std::string& port, const LineOptions& line) {
  if (SetPortParam(channel, port.c_str(), line.baud, static_cast<unsigned char>(line.dataBits),
                   static_cast<unsigned char>(line.stopBits), static_cast<unsigned char>(line.parity),
                   static_cast<unsigned char>(line.flow), 0, 0) != 1) {
    std::string message = takeFeedback(channel);
    return message.empty() ? std::string("the port settings were refused") : message;
  }
  if (OpenPort(channel) != 1) {
    std::string message = takeFeedback(channel);
    // A step after the open may have failed: the port lets go of what it holds.
    ClosePort(channel);
    if (message.empty()) message = "the port could not be opened";
    std::string why = port == "-" ? std::string() : whyPortFails(port);
    return why.empty() ? message : message + " (" + why + ")";
  }
  return std::nullopt;
}

bool EndWatch::ended(int status) {
  constexpr double kFailedHolds = 0.3;
  if (status == kStatusComplete) return true;
  if (status != kStatusFailed) {
    failedSince_ = -1;
    return false;
  }
  double now = nowSeconds();
  if (failedSince_ < 0) failedSince_ = now;
  return now - failedSince_ >= kFailedHolds;
}

void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}

bool interrupted() { return interruptSignal != 0; }

int interruptExitStatus() { return interruptSignal != 0 ? 128 + interruptSignal : kExitInterrupted; }

std::string interruptName() {
  switch (interruptSignal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "Ctrl-C";
  }
}

void sleepMs(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

double nowSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace quillon::cli
