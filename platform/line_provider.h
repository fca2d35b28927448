// The telephony line provider: the operations of the Windows Telephony line
// services that the modem layer uses, in their shape (handles, negative
// error codes, call-state messages to one callback). On Windows they reach
// TAPI32.DLL; on POSIX a provider drives Hayes data modems on serial ports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native_types.h"

namespace quillon::platform {

// The handles are as wide as the platform's own (native_types.h).
using LineAppHandle = LineServiceHandle;
using LineHandle = LineServiceHandle;
using CallHandle = LineServiceHandle;

// The callback given to lineInitialize: device (the call for call-state
// messages), message, the instance given when the line was opened, params.
using LineCallback = void (*)(CallHandle device, std::uint32_t message, std::uintptr_t instance,
                              std::uintptr_t param1, std::uintptr_t param2, std::uintptr_t param3);

inline constexpr std::int32_t kLineErrOperationUnavail = static_cast<std::int32_t>(0x80000049u);

inline constexpr std::uint32_t kLineCallStateMessage = 2;  // LINE_CALLSTATE

enum CallState : std::uint32_t {
  kCallIdle = 0x1,
  kCallOffering = 0x2,
  kCallAccepted = 0x4,
  kCallDialtone = 0x8,
  kCallDialing = 0x10,
  kCallRingback = 0x20,
  kCallBusy = 0x40,
  kCallConnected = 0x100,
  kCallProceeding = 0x200,
  kCallDisconnected = 0x4000,
};

inline constexpr std::uint32_t kMediaDataModem = 0x10;
inline constexpr std::uint32_t kPrivilegeMonitorOwner = 0x6;
inline constexpr std::uint32_t kCallParamFlagsIdle = 0x2;
inline constexpr std::uint32_t kAddressModeAddressId = 0x1;

enum class CallSelect : std::uint32_t { line = 0x1, address = 0x2, call = 0x4 };

// The members of a LINECALLPARAMS that the modem layer sets; the provider
// builds the platform's record of totalSize bytes with every other member 0.
struct CallParams {
  std::uint32_t totalSize;
  std::uint32_t minRate;
  std::uint32_t maxRate;
  std::uint32_t mediaMode;
  std::uint32_t callParamFlags;
  std::uint32_t addressMode;
  std::uint32_t addressId;
};

// What the modem layer reads from a LINEDEVCAPS of bufferSize bytes.
struct DeviceCaps {
  std::uint32_t mediaModes;
  char* lineName;             // receives the line name, cut to fit
  std::size_t nameCapacity;   // bytes with the NUL
};

// A text answer of lineGetID (a VARSTRING of bufferSize bytes): copied into
// text only when it fits whole; length is the full length either way.
struct IdText {
  char* text;
  std::size_t capacity;  // bytes with the NUL
  std::size_t length;
};

std::int32_t lineInitialize(LineAppHandle& app, LineCallback callback, const char* appName,
                            std::uint32_t& deviceCount);
std::int32_t lineNegotiateApiVersion(LineAppHandle app, std::uint32_t device, std::uint32_t low,
                                     std::uint32_t high, std::uint32_t& version);
std::int32_t lineGetDevCaps(LineAppHandle app, std::uint32_t device, std::uint32_t version,
                            std::uint32_t extVersion, std::uint32_t bufferSize, DeviceCaps& caps);
std::int32_t lineOpen(LineAppHandle app, std::uint32_t device, LineHandle& line, std::uint32_t version,
                      std::uint32_t extVersion, std::uintptr_t instance, std::uint32_t privileges,
                      std::uint32_t mediaModes, const CallParams& params);
// lineGetID with a device class whose answer is text ("comm/datamodem/portname").
std::int32_t lineGetIdText(LineHandle line, std::uint32_t address, CallHandle call, CallSelect select,
                           std::uint32_t bufferSize, const char* deviceClass, IdText& out);
// lineGetID with "comm/datamodem" for a call: the handle of the call's port,
// taken into port (which holds nothing open when this is called).
std::int32_t lineGetCallPort(LineHandle line, std::uint32_t address, CallHandle call, CallSelect select,
                             std::uint32_t bufferSize, SerialPort& port);
// call may be written when the request completes: it must outlive the call.
std::int32_t lineMakeCall(LineHandle line, CallHandle& call, const char* destination,
                          std::uint32_t countryCode, const CallParams& params);
std::int32_t lineAnswer(CallHandle call);
std::int32_t lineDrop(CallHandle call);
std::int32_t lineDeallocateCall(CallHandle call);
std::int32_t lineClose(LineHandle line);
std::int32_t lineShutdown(LineAppHandle app);

// The port name of a modem's line names a serial port the library can use
// (on Windows: it begins with COM, in either case).
bool isCommPortName(const char* name);
// Sets the port to the invalid handle without closing what it held.
void resetCallPort(SerialPort& port);

// The library is being unloaded with nothing of it running: lets go at once
// of whatever the provider still holds (its thread, its lines), without
// hanging up or waiting for a modem. On Windows a running session keeps the
// library loaded (its callbacks must have somewhere to go), so an unload
// never meets one there.
void releaseLineProvider();

// Runs the line events that are due on the calling thread, when it is the
// thread that initialized the session. Windows delivers them through that
// thread's window messages, so there this does nothing; the POSIX provider
// delivers them here, and the library calls it from its own exports.
void deliverLineEvents();

}  // namespace quillon::platform
