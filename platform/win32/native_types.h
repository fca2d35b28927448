// Handles of the Win32 backend, held by value in the channel record. The
// Windows types are kept opaque here so that no layer above the platform
// sees <windows.h>; the backend checks the sizes against the real types.
#pragma once

#include <cstdint>

namespace quillon::platform {

inline constexpr char kPathSeparator = '\\';

enum class HandleState : std::uint8_t { none, invalid, open };

struct SerialPort {
  HandleState state;
  void* handle;
  void* ioEvent;                      // manual-reset, kept for the life of the library
  alignas(8) unsigned char overlapped[32];  // the channel's one OVERLAPPED record
  bool writePending;                  // an overlapped write still reads writeCopy
  std::uint32_t writeLength;
  std::uint8_t writeCopy[8192];
};

struct File {
  bool open;
  void* handle;
};

struct Event {
  bool created;
  void* handle;
};

struct Thread {
  bool started;
  void* handle;
  unsigned long id;
  void (*main)(void*);
  void* argument;
};

}  // namespace quillon::platform
