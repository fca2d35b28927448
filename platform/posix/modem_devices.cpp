// The modems file: one line device per line, "name = port", optionally
// followed by "voice" for a line that carries no data calls. Lines starting
// with '#' are comments. The port is a name under /dev (ttyS0, ttyUSB0,
// COM1) or an absolute path.
#include "platform/posix/modem_devices.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/serial_port.h"

namespace quillon::platform::modems {
namespace {

constexpr const char* kDefaultFile = "/etc/quillon/modems.conf";

const char* skipSpace(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Copies [begin, end) without surrounding blanks, cut to capacity.
void copyTrimmed(char* out, std::size_t capacity, const char* begin, const char* end) {
  begin = skipSpace(begin);
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  std::size_t n = static_cast<std::size_t>(end - begin);
  if (n >= capacity) n = capacity - 1;
  std::memcpy(out, begin, n);
  out[n] = '\0';
}

}  // namespace

bool parseDeviceLine(const char* line, Device& device) {
  const char* p = skipSpace(line);
  if (*p == '#' || *p == '\0' || *p == '\n') return false;
  const char* equals = std::strrchr(p, '=');
  if (equals == nullptr) return false;
  copyTrimmed(device.name, sizeof device.name, p, equals);

  const char* port = skipSpace(equals + 1);
  const char* portEnd = port;
  while (*portEnd && !std::isspace(static_cast<unsigned char>(*portEnd))) ++portEnd;
  if (portEnd == port) return false;
  char portText[kPathSize];
  copyTrimmed(portText, sizeof portText, port, portEnd);

  const char* option = skipSpace(portEnd);
  device.dataModem = std::strncmp(option, "voice", 5) != 0;

  if (std::strncmp(portText, "/dev/", 5) == 0) {
    std::snprintf(device.portName, sizeof device.portName, "%s", portText + 5);
    std::snprintf(device.path, sizeof device.path, "%s", portText);
  } else if (portText[0] == '/') {
    std::snprintf(device.portName, sizeof device.portName, "%s", portText);
    std::snprintf(device.path, sizeof device.path, "%s", portText);
  } else {
    std::snprintf(device.portName, sizeof device.portName, "%s", portText);
    buildDevicePath(device.path, sizeof device.path, portText);
  }
  return true;
}

int readDevices(Device* devices, int capacity) {
  const char* path = std::getenv("QUILLON_MODEMS_FILE");
  if (path == nullptr || *path == '\0') path = kDefaultFile;
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  int count = 0;
  char line[512];
  while (count < capacity && std::fgets(line, sizeof line, file)) {
    Device device{};
    if (parseDeviceLine(line, device)) devices[count++] = device;
  }
  std::fclose(file);
  return count;
}

}  // namespace quillon::platform::modems
