// The process-wide telephony session: the modem list, the open lines and the
// calls last attributed to modems 0 to 7. Zero at load; read and written on
// the application's thread and in the line callback, which runs there too.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/line_provider.h"

namespace quillon::modem {

inline constexpr int kMaxModems = 30;
inline constexpr std::uint32_t kMaxDevices = 100;
inline constexpr int kTrackedModems = 8;  // modems with an entry in modemCalls
inline constexpr int kModemNameSize = 50;
inline constexpr int kModemPortSize = 10;
inline constexpr int kPhoneNumberSize = 104;

// Sizes of the platform records handed to the line services.
inline constexpr std::uint32_t kCallParamsSize = 176;
inline constexpr std::uint32_t kDevCapsSize = 1252;
inline constexpr std::uint32_t kVarStringSize = 1024;

inline constexpr const char* kPortNameClass = "comm/datamodem/portname";

struct TapiSession {
  std::int32_t tapiInitialized;
  platform::LineAppHandle lineApp;
  std::uint32_t deviceCount;
  std::uint32_t deviceVersions[kMaxDevices];
  std::atomic<std::int16_t> modemCount;
  char modemNames[kMaxModems][kModemNameSize];
  char modemPorts[kMaxModems][kModemPortSize];
  platform::LineHandle modemLines[kMaxModems];
  std::uint32_t modemDevices[kMaxModems];  // the line device each modem is
  platform::CallHandle modemCalls[kTrackedModems];
  platform::LineHandle currentLine;
  platform::CallHandle currentCall;
  char phoneNumber[kPhoneNumberSize];
};

TapiSession& session() noexcept;

// The line callback given to lineInitialize (calls.cpp).
void lineCallback(platform::CallHandle device, std::uint32_t message, std::uintptr_t instance,
                  std::uintptr_t param1, std::uintptr_t param2, std::uintptr_t param3);

// The instance given to lineOpen names the line's device, so that a call can
// be matched to the modem whose line carries it; 0 means not known.
inline std::uintptr_t instanceOfDevice(std::uint32_t device) { return device + 1u; }

}  // namespace quillon::modem
