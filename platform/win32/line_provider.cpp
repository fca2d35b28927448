// The Windows line provider: Windows Telephony reached through TAPI32.DLL,
// which is loaded on the first call of any line function. Each function is
// looked up by name once; a library or function that cannot be found is
// remembered and every later call answers LINEERR_OPERATIONUNAVAIL at once.
// Call events reach the callback through the window messages of the thread
// that called lineInitialize, so deliverLineEvents has nothing to do here.
#include "platform/line_provider.h"

#include <windows.h>

#include <cstring>
#include <type_traits>

namespace quillon::platform {

// Declared here by hand, so the signature must be kept in step with the definition;
// lineGetCallPort uses it to pass on the call's handle.
void adoptHandle(SerialPort& port, void* handle);  // serial_port.cpp

namespace {

// The line service's own declarations, as its interface documents them.
using Handle32 = DWORD;  // HLINEAPP, HLINE, HCALL
static_assert(std::is_same_v<LineServiceHandle, Handle32>, "the line handles are the service's own");
using NativeCallback = void(CALLBACK*)(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR param1,
                                       DWORD_PTR param2, DWORD_PTR param3);

// Passed to the service by address, so member order and sizes are a binary contract: 8 + 4 + 32
// words of 4 bytes make the 176 checked below.
struct LineCallParams {  // LINECALLPARAMS as of version 2.0
  DWORD dwTotalSize;
  DWORD dwBearerMode;
  DWORD dwMinRate;
  DWORD dwMaxRate;
  DWORD dwMediaMode;
  DWORD dwCallParamFlags;
  DWORD dwAddressMode;
  DWORD dwAddressID;
  DWORD dialParams[4];    // LINEDIALPARAMS
  DWORD laterMembers[32]; // sizes and offsets of the variable parts, all 0 here
};
static_assert(sizeof(LineCallParams) == 176, "LINECALLPARAMS of version 2.0 is 176 bytes");

// Start of the record lineGetID fills. The caller sets dwTotalSize; the service puts the data
// behind the header and gives its place as an offset from the start of the record.
struct VarStringHeader {  // VARSTRING
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwStringFormat;
  DWORD dwStringSize;
  DWORD dwStringOffset;
};

// Members of LINEDEVCAPS read here, as 32-bit word indexes.
constexpr int kCapsLineNameSize = 8;
constexpr int kCapsLineNameOffset = 9;
// The highest word index read, which is why lineGetDevCaps insists on at least 16 words (64
// bytes).
constexpr int kCapsMediaModes = 15;

using InitializeFn = LONG(WINAPI*)(Handle32*, HINSTANCE, NativeCallback, LPCSTR, LPDWORD);
using NegotiateFn = LONG(WINAPI*)(Handle32, DWORD, DWORD, DWORD, LPDWORD, DWORD*);
using GetDevCapsFn = LONG(WINAPI*)(Handle32, DWORD, DWORD, DWORD, void*);
using OpenFn = LONG(WINAPI*)(Handle32, DWORD, Handle32*, DWORD, DWORD, DWORD_PTR, DWORD, DWORD,
                             const LineCallParams*);
using GetIdFn = LONG(WINAPI*)(Handle32, DWORD, Handle32, DWORD, void*, LPCSTR);
using MakeCallFn = LONG(WINAPI*)(Handle32, Handle32*, LPCSTR, DWORD, const LineCallParams*);
using UserInfoFn = LONG(WINAPI*)(Handle32, LPCSTR, DWORD);  // lineAnswer, lineDrop
using HandleFn = LONG(WINAPI*)(Handle32);                   // lineDeallocateCall, lineClose, lineShutdown

// Each value indexes kNames and the arrays in Stubs, so a new function goes at the same position
// here and in kNames, with count kept last. The static_assert below compares only the number of
// entries, not their order; a swap would call the wrong function through the wrong signature.
enum class Fn { answer, close, deallocateCall, drop, getDevCaps, getId, initialize, makeCall, negotiate, open,
                shutdown, count };

constexpr const char* kNames[] = {"lineAnswer", "lineClose", "lineDeallocateCall", "lineDrop",
                                  "lineGetDevCapsA", "lineGetIDA", "lineInitialize", "lineMakeCallA",
                                  "lineNegotiateAPIVersion", "lineOpenA", "lineShutdown"};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<int>(Fn::count));

// notYet must stay the first value, since the zero-initialised stubs rely on 0 meaning that no
// lookup has been tried.
enum class Lookup : unsigned char { notYet, found, missing };

// The lookup cache: one result for the library and one per function, with address[i] meaningful
// only when state[i] is found. Nothing here locks it.
struct Stubs {
  Lookup library;
  HMODULE module;
  Lookup state[static_cast<int>(Fn::count)];
  FARPROC address[static_cast<int>(Fn::count)];
};

constinit Stubs stubs{};
constinit LineCallback libraryCallback = nullptr;
// The reference to this library that a running session holds: Windows
// Telephony calls the callback below until lineShutdown, so the code must
// stay mapped until then, whenever the application unloads it.
constinit HMODULE sessionHold = nullptr;

void holdForSession() {
  if (sessionHold != nullptr) return;
  HMODULE held = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&holdForSession), &held)) {
    sessionHold = held;
  }
}

// Called inside an export, so the application's own reference remains: this
// is never the last one.
void releaseSessionHold() {
  if (sessionHold == nullptr) return;
  HMODULE held = sessionHold;
  sessionHold = nullptr;
  FreeLibrary(held);
}

// The function's address, or null when the library or the function is missing.
template <typename F>
F resolve(Fn fn) {
  // F must be the signature that belongs to fn, because the cast at the end cannot check it.
  // Callers test for null and answer kLineErrOperationUnavail.
  int i = static_cast<int>(fn);
  if (stubs.state[i] == Lookup::notYet) {
    if (stubs.library == Lookup::notYet) {
      // The module is not freed in this file, lineShutdown included, so the cached addresses stay
      // valid for later calls.
      stubs.module = LoadLibraryA("TAPI32.DLL");
      stubs.library = stubs.module ? Lookup::found : Lookup::missing;
    }
    // A missing library marks each function missing as it is asked for, without another load
    // attempt.
    FARPROC p = stubs.library == Lookup::found ? GetProcAddress(stubs.module, kNames[i]) : nullptr;
    stubs.address[i] = p;
    stubs.state[i] = p ? Lookup::found : Lookup::missing;
  }
  return stubs.state[i] == Lookup::found ? reinterpret_cast<F>(reinterpret_cast<void*>(stubs.address[i]))
                                         : nullptr;
}

// Has the calling convention the service expects and forwards to the engine's own callback type.
// instance is the value given to lineOpen for line events, which lets the receiver find its
// channel.
void CALLBACK trampoline(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2,
                         DWORD_PTR param3) {
  if (libraryCallback) libraryCallback(device, message, instance, param1, param2, param3);
}

// Starts from zeros, so members not copied here, including all variable-part sizes and offsets,
// reach the service as 0. The total size is taken from the caller rather than from sizeof.
LineCallParams nativeParams(const CallParams& p) {
  LineCallParams n{};
  n.dwTotalSize = p.totalSize;
  n.dwMinRate = p.minRate;
  n.dwMaxRate = p.maxRate;
  n.dwMediaMode = p.mediaMode;
  n.dwCallParamFlags = p.callParamFlags;
  n.dwAddressMode = p.addressMode;
  n.dwAddressID = p.addressId;
  return n;
}

// Also the size of the stack buffers below, so each caller must check bufferSize against it before
// clearing or filling a record.
constexpr std::uint32_t kMaxRecord = 2048;  // larger records than this are not asked for

// Asks lineGetID into a zeroed VARSTRING of bufferSize bytes; the text part
// (its offset and size checked against the record), or null.
const unsigned char* getId(std::int32_t& result, unsigned char* record, std::uint32_t bufferSize,
                           LineHandle line, std::uint32_t address, CallHandle call, CallSelect select,
                           const char* deviceClass, DWORD& size) {
  std::memset(record, 0, bufferSize);
  auto* header = reinterpret_cast<VarStringHeader*>(record);
  header->dwTotalSize = bufferSize;
  auto f = resolve<GetIdFn>(Fn::getId);
  result = f ? f(line, address, call, static_cast<DWORD>(select), record, deviceClass) : kLineErrOperationUnavail;
  if (result < 0) return nullptr;
  if (header->dwStringOffset > bufferSize || header->dwStringSize > bufferSize - header->dwStringOffset) {
    return nullptr;
  }
  size = header->dwStringSize;
  return record + header->dwStringOffset;
}

}  // namespace

std::int32_t lineInitialize(LineAppHandle& app, LineCallback callback, const char* appName,
                            std::uint32_t& deviceCount) {
  auto f = resolve<InitializeFn>(Fn::initialize);
  if (!f) return kLineErrOperationUnavail;
  libraryCallback = callback;
  Handle32 handle = 0;
  DWORD count = 0;
  LONG r = f(&handle, nullptr, trampoline, appName, &count);
  app = handle;
  deviceCount = count;
  if (r >= 0) holdForSession();
  return r;
}

std::int32_t lineNegotiateApiVersion(LineAppHandle app, std::uint32_t device, std::uint32_t low,
                                     std::uint32_t high, std::uint32_t& version) {
  auto f = resolve<NegotiateFn>(Fn::negotiate);
  if (!f) return kLineErrOperationUnavail;
  DWORD extensionId[4] = {};  // LINEEXTENSIONID
  DWORD v = 0;
  LONG r = f(app, device, low, high, &v, extensionId);
  version = v;
  return r;
}

std::int32_t lineGetDevCaps(LineAppHandle app, std::uint32_t device, std::uint32_t version,
                            std::uint32_t extVersion, std::uint32_t bufferSize, DeviceCaps& caps) {
  auto f = resolve<GetDevCapsFn>(Fn::getDevCaps);
  if (!f) return kLineErrOperationUnavail;
  if (bufferSize > kMaxRecord || bufferSize < 16 * sizeof(DWORD)) return kLineErrOperationUnavail;
  alignas(DWORD) unsigned char record[kMaxRecord];
  std::memset(record, 0, bufferSize);
  auto* words = reinterpret_cast<DWORD*>(record);
  words[0] = bufferSize;
  LONG r = f(app, device, version, extVersion, record);
  if (r < 0) return r;
  caps.mediaModes = words[kCapsMediaModes];
  DWORD size = words[kCapsLineNameSize];
  DWORD offset = words[kCapsLineNameOffset];
  std::size_t n = 0;
  if (offset <= bufferSize && size <= bufferSize - offset) {
    const char* name = reinterpret_cast<const char*>(record + offset);
    while (n < size && name[n] != '\0') ++n;
    if (n >= caps.nameCapacity) n = caps.nameCapacity - 1;
    std::memcpy(caps.lineName, name, n);
  }
  caps.lineName[n] = '\0';
  return r;
}

std::int32_t lineOpen(LineAppHandle app, std::uint32_t device, LineHandle& line, std::uint32_t version,
                      std::uint32_t extVersion, std::uintptr_t instance, std::uint32_t privileges,
                      std::uint32_t mediaModes, const CallParams& params) {
  auto f = resolve<OpenFn>(Fn::open);
  if (!f) return kLineErrOperationUnavail;
  LineCallParams native = nativeParams(params);
  Handle32 handle = 0;
  LONG r = f(app, device, &handle, version, extVersion, instance, privileges, mediaModes, &native);
  line = handle;
  return r;
}

// Gets the device name for a line, address or call. out.length reports the full text length even
// when the text did not fit, so a caller can tell truncation from an empty answer.
std::int32_t lineGetIdText(LineHandle line, std::uint32_t address, CallHandle call, CallSelect select,
                           std::uint32_t bufferSize, const char* deviceClass, IdText& out) {
  if (bufferSize > kMaxRecord || bufferSize < sizeof(VarStringHeader)) return kLineErrOperationUnavail;
  alignas(DWORD) unsigned char record[kMaxRecord];
  std::int32_t r = 0;
  DWORD size = 0;
  const unsigned char* text = getId(r, record, bufferSize, line, address, call, select, deviceClass, size);
  // Cleared before any of the error returns below, so that a failed query does not leave an
  // earlier name in out.
  out.length = 0;
  if (out.capacity > 0) out.text[0] = '\0';
  if (!text) return r < 0 ? r : kLineErrOperationUnavail;
  std::size_t n = 0;
  while (n < size && text[n] != '\0') ++n;
  out.length = n;
  // Text is copied whole or not at all. With a capacity of 8, a 7-character name fits with its
  // NUL; an 8-character name gives length 8 and an empty string.
  if (n < out.capacity) {
    std::memcpy(out.text, text, n);
    out.text[n] = '\0';
  }
  return r;
}

// Asks for the communications device behind a call; for this device class the data begins with an
// open handle, which goes to the port.
std::int32_t lineGetCallPort(LineHandle line, std::uint32_t address, CallHandle call, CallSelect select,
                             std::uint32_t bufferSize, SerialPort& port) {
  if (bufferSize > kMaxRecord || bufferSize < sizeof(VarStringHeader)) return kLineErrOperationUnavail;
  alignas(DWORD) unsigned char record[kMaxRecord];
  std::int32_t r = 0;
  DWORD size = 0;
  const unsigned char* data = getId(r, record, bufferSize, line, address, call, select, "comm/datamodem", size);
  // A record too short to hold a handle counts as a failure even if the service reported success.
  if (!data || size < sizeof(HANDLE)) return r < 0 ? r : kLineErrOperationUnavail;
  HANDLE handle;
  // Copied bytewise because the service chooses the offset, which need not be aligned for a
  // HANDLE.
  std::memcpy(&handle, data, sizeof handle);
  // The call's port is used as the line service hands it over.
  adoptHandle(port, handle);
  return r;
}

std::int32_t lineMakeCall(LineHandle line, CallHandle& call, const char* destination, std::uint32_t countryCode,
                          const CallParams& params) {
  auto f = resolve<MakeCallFn>(Fn::makeCall);
  if (!f) return kLineErrOperationUnavail;
  LineCallParams native = nativeParams(params);
  // The service may write the call handle when the request completes, so it
  // gets the caller's own (process-wide) handle, not a copy.
  return f(line, &call, destination, countryCode, &native);
}

std::int32_t lineAnswer(CallHandle call) {
  auto f = resolve<UserInfoFn>(Fn::answer);
  return f ? f(call, nullptr, 0) : kLineErrOperationUnavail;
}

std::int32_t lineDrop(CallHandle call) {
  auto f = resolve<UserInfoFn>(Fn::drop);
  return f ? f(call, nullptr, 0) : kLineErrOperationUnavail;
}

std::int32_t lineDeallocateCall(CallHandle call) {
  auto f = resolve<HandleFn>(Fn::deallocateCall);
  return f ? f(call) : kLineErrOperationUnavail;
}

std::int32_t lineClose(LineHandle line) {
  auto f = resolve<HandleFn>(Fn::close);
  return f ? f(line) : kLineErrOperationUnavail;
}

std::int32_t lineShutdown(LineAppHandle app) {
  auto f = resolve<HandleFn>(Fn::shutdown);
  std::int32_t r = f ? f(app) : kLineErrOperationUnavail;
  releaseSessionHold();
  return r;
}

void releaseLineProvider() {}

void deliverLineEvents() {}

// Tests only the prefix, in any case, so "com3" and "COMX" both pass. The checks stop at the first
// mismatch, which keeps a name shorter than three characters from being read past its NUL.
bool isCommPortName(const char* name) {
  return (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
         (name[2] == 'M' || name[2] == 'm');
}

// Forgets the handle without closing it, so a handle that is still owned must be closed first.
// Clearing gone keeps the loss of an earlier call's line from being reported for the next one.
void resetCallPort(SerialPort& port) {
  port.state = HandleState::invalid;
  port.handle = INVALID_HANDLE_VALUE;
  port.gone.store(false);
}

}  // namespace quillon::platform
