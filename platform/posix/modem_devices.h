// The POSIX line provider's own tables: the line devices it offers (read from
// the modems file), the modem behind each open line, and the queue of call
// events waiting for the thread that started the session. Internal to the
// provider; the library sees only platform/line_provider.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/line_provider.h"

namespace quillon::platform::modems {

inline constexpr int kMaxDevices = 128;
inline constexpr std::size_t kNameSize = 64;
inline constexpr std::size_t kPortSize = 128;
inline constexpr std::size_t kPathSize = 128;

struct Device {
  char name[kNameSize];
  char portName[kPortSize];  // what the modem list shows, e.g. ttyS0
  char path[kPathSize];      // what is opened, e.g. /dev/ttyS0
  bool dataModem;            // false for a line listed as a voice line
};

// Reads the modems file (QUILLON_MODEMS_FILE, else /etc/quillon/modems.conf)
// into devices; the number read. A missing file lists no devices.
int readDevices(Device* devices, int capacity);

// Parses one line of the file; false for a blank line, a comment or a line
// that names no port.
bool parseDeviceLine(const char* line, Device& device);

}  // namespace quillon::platform::modems
