// A stand-in for TAPI32.DLL under Wine, whose own is a stub. It offers
// scripted line devices and delivers call states to the application's
// callback through a message-only window of the thread that called
// lineInitialize, posted as the calls progress; the test drives incoming
// calls and remote hang-ups through the double's own exports, and reads back
// a log of what the library asked for.
//
// Devices: 0 "Standard Modem" (COM1), 1 "Voice Line" (no data-modem media
// mode), 2 "Wine Modem A" (COM5), 3 "Wine Modem B" (COM6), 4 a device whose
// version cannot be negotiated (none at all with TAPI_DOUBLE_DEVICES=0). Dialling "busy" gets BUSY, "gone" a
// disconnect, any other number a connection.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

using Callback = void(CALLBACK*)(DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR);

// The casts make these codes negative, while the request numbers of lineMakeCallA, lineAnswer and
// lineDrop count up from 1, so the sign of a result tells failure from a started request.
constexpr LONG kErrBadDeviceId = static_cast<LONG>(0x80000002);
constexpr LONG kErrInvalCallHandle = static_cast<LONG>(0x80000018);
constexpr LONG kErrInvalLineHandle = static_cast<LONG>(0x8000002B);
constexpr LONG kErrIncompatibleVersion = static_cast<LONG>(0x8000000C);
constexpr LONG kErrStructureTooSmall = static_cast<LONG>(0x8000004D);
constexpr UINT kPostedState = WM_APP + 1;
constexpr DWORD kLineCallState = 2;

// Only Voice Line lacks media mode 0x10. The port name is what lineGetIDA reports and, for a
// call's data handle, really opens.
struct Device {
  const char* name;
  const char* port;
  DWORD mediaModes;
  bool negotiates;
};
constexpr Device kDevices[] = {
    {"Standard Modem", "COM1", 0x10, true},
    {"Voice Line", "COM2", 0x4, true},
    {"Wine Modem A", "COM5", 0x10, true},
    {"Wine Modem B", "COM6", 0x10, true},
    {"Old Modem", "COM7", 0x10, false},
};
constexpr DWORD kDeviceCount = sizeof kDevices / sizeof kDevices[0];

// Indexed by device number, while the handle given out is that number plus 1, so 0 is not a valid
// line handle. The instance is the caller's own value from lineOpenA, handed back with each call
// state.
struct Line {
  bool open;
  DWORD_PTR instance;
};
struct Call {
  DWORD line;  // device + 1
  bool used;
};

Callback appCallback = nullptr;
HWND window = nullptr;
Line lines[kDeviceCount];
Call calls[64];
LONG nextRequest = 0;
char logText[8192];

void log(const char* format, ...) {
  char entry[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(entry, sizeof entry, format, args);
  va_end(args);
  // Entries are appended until doubleLog empties the text. When it is full, the room left is one
  // byte, which takes just the terminator, so further entries are dropped and nothing is written
  // past the end.
  std::size_t used = std::strlen(logText);
  std::snprintf(logText + used, sizeof logText - used, "%s\n", entry);
}

// The message carries the call and the state; the line gives the instance.
void postState(DWORD call, DWORD state) {
  // Posting returns at once; the callback runs when the window's thread next dispatches messages.
  // A caller on that thread therefore has its call handle and request number before the first
  // state arrives.
  if (window) PostMessageA(window, kPostedState, call, state);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kPostedState) {
    DWORD call = static_cast<DWORD>(wParam);
    // The instance is looked up on delivery, not when the state was posted: a call deallocated in
    // between reaches the callback with instance 0. The line need not still be open, since
    // lineClose leaves the instance in place.
    DWORD_PTR instance = call < 64 && calls[call].used ? lines[calls[call].line - 1].instance : 0;
    if (appCallback) appCallback(call, kLineCallState, instance, static_cast<DWORD_PTR>(lParam), 0, 0);
    return 0;
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

DWORD newCall(DWORD line) {
  // Slot 0 is never handed out, so 0 can mean that no slot is free. The lowest free slot is taken,
  // so a handle is soon reused after lineDeallocateCall.
  for (DWORD i = 1; i < 64; ++i) {
    if (!calls[i].used) {
      calls[i] = Call{line, true};
      return i;
    }
  }
  return 0;
}

bool validCall(DWORD call) { return call > 0 && call < 64 && calls[call].used; }

void logParams(const char* what, const DWORD* p) {
  if (p == nullptr) {
    log("%s params none", what);
    return;
  }
  // Every member past the eighth must be zero in the library's records.
  DWORD total = p[0];
  bool restZero = true;
  // The first member is the record's size in bytes, so a quarter of it is the number of members: a
  // size of 112 checks members 8 to 27. The limit of 64 stops a wild size from leading the loop
  // far past the record.
  for (DWORD i = 8; i < total / 4 && i < 64; ++i) restZero = restZero && p[i] == 0;
  log("%s params %lu bearer %lu rates %lu-%lu media 0x%lx flags 0x%lx addressMode 0x%lx address %lu rest %s", what,
      p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], restZero ? "zero" : "SET");
}

}  // namespace

extern "C" {

LONG WINAPI lineInitialize(DWORD* app, HINSTANCE, Callback callback, LPCSTR appName, DWORD* deviceCount) {
  log("lineInitialize %s", appName ? appName : "(none)");
  WNDCLASSA wc{};
  wc.lpfnWndProc = windowProc;
  wc.lpszClassName = "TapiDoubleWindow";
  RegisterClassA(&wc);
  window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  appCallback = callback;
  *app = 0x1234;
  // TAPI_DOUBLE_DEVICES=0: a system with no line device at all.
  char devices[8] = {};
  bool none = GetEnvironmentVariableA("TAPI_DOUBLE_DEVICES", devices, sizeof devices) > 0 && devices[0] == '0';
  *deviceCount = none ? 0 : kDeviceCount;
  return window ? 0 : static_cast<LONG>(0x80000048);
}

LONG WINAPI lineNegotiateAPIVersion(DWORD, DWORD device, DWORD low, DWORD high, DWORD* version, DWORD*) {
  log("lineNegotiateAPIVersion %lu 0x%lx-0x%lx", device, low, high);
  // The range check comes first because the device number indexes the table on the next line.
  if (device >= kDeviceCount) return kErrBadDeviceId;
  if (!kDevices[device].negotiates) return kErrIncompatibleVersion;
  *version = 0x20000;
  return 0;
}

LONG WINAPI lineGetDevCapsA(DWORD, DWORD device, DWORD version, DWORD ext, DWORD* caps) {
  log("lineGetDevCapsA %lu version 0x%lx ext %lu size %lu", device, version, ext, caps[0]);
  if (device >= kDeviceCount) return kErrBadDeviceId;
  constexpr DWORD kNameOffset = 600;
  const char* name = kDevices[device].name;
  DWORD size = static_cast<DWORD>(std::strlen(name) + 1);
  // The caller sets the first member to the size of its buffer. "Standard Modem" takes 15 bytes
  // with its terminator, so 615 are needed; with less, the record is left as it was.
  if (caps[0] < kNameOffset + size) return kErrStructureTooSmall;
  caps[8] = size;
  caps[9] = kNameOffset;
  caps[15] = kDevices[device].mediaModes;
  std::memcpy(reinterpret_cast<char*>(caps) + kNameOffset, name, size);
  return 0;
}

LONG WINAPI lineOpenA(DWORD, DWORD device, DWORD* line, DWORD version, DWORD ext, DWORD_PTR instance,
                      DWORD privileges, DWORD media, const DWORD* params) {
  log("lineOpenA %lu version 0x%lx ext %lu privileges 0x%lx media 0x%lx", device, version, ext, privileges, media);
  logParams("lineOpenA", params);
  if (device >= kDeviceCount) return kErrBadDeviceId;
  // Opening a device again replaces its instance, and later states of its calls carry the new one.
  lines[device] = Line{true, instance};
  *line = device + 1;
  return 0;
}

LONG WINAPI lineGetIDA(DWORD line, DWORD address, DWORD call, DWORD select, DWORD* var, LPCSTR deviceClass) {
  log("lineGetIDA line %lu address %lu call %lu select 0x%lx size %lu class %s", line, address, call, select,
      var[0], deviceClass);
  if (line == 0 || line > kDeviceCount || !lines[line - 1].open) return kErrInvalLineHandle;
  // The variable part starts after the six 4-byte members var[0] to var[5]. For COM1 the name's
  // size is 5 and it fills bytes 24 to 28.
  constexpr DWORD kHeader = 24;
  const char* port = kDevices[line - 1].port;
  if (std::strcmp(deviceClass, "comm/datamodem/portname") == 0 && select == 1) {
    DWORD size = static_cast<DWORD>(std::strlen(port) + 1);
    var[4] = size;
    var[5] = kHeader;
    std::memcpy(reinterpret_cast<char*>(var) + kHeader, port, size);
    return 0;
  }
  if (std::strcmp(deviceClass, "comm/datamodem") == 0 && select == 4) {
    // The port name is found from the line alone, but the data handle needs a call still in use.
    if (!validCall(call)) return kErrInvalCallHandle;
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\%s", port);
    // The port is opened unshared and for overlapped I/O. The double keeps no copy of the handle,
    // so closing it is up to the caller, and until then another open of the port fails.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    log("comm/datamodem %s %s", path, h == INVALID_HANDLE_VALUE ? "not opened" : "opened");
    if (h == INVALID_HANDLE_VALUE) return static_cast<LONG>(0x80000048);
    // The handle comes first and the name right behind it: in a 32-bit build COM5 gives 4 + 5 = 9
    // bytes, the handle at 24 and the name at 28.
    var[4] = sizeof(HANDLE) + static_cast<DWORD>(std::strlen(port) + 1);
    var[5] = kHeader;
    std::memcpy(reinterpret_cast<char*>(var) + kHeader, &h, sizeof h);
    std::memcpy(reinterpret_cast<char*>(var) + kHeader + sizeof h, port, std::strlen(port) + 1);
    return 0;
  }
  // Any other device class, or a known one with the wrong select value, ends here.
  return static_cast<LONG>(0x80000048);
}

LONG WINAPI lineMakeCallA(DWORD line, DWORD* call, LPCSTR number, DWORD country, const DWORD* params) {
  log("lineMakeCallA line %lu number %s country %lu", line, number, country);
  logParams("lineMakeCallA", params);
  if (line == 0 || line > kDeviceCount || !lines[line - 1].open) return kErrInvalLineHandle;
  DWORD c = newCall(line);
  *call = c;
  // Posted messages keep their order, so the callback sees these two states before the outcome
  // chosen by the number.
  postState(c, 0x10);   // dialing
  postState(c, 0x200);  // proceeding
  if (std::strcmp(number, "busy") == 0) {
    postState(c, 0x40);
  } else if (std::strcmp(number, "gone") == 0) {
    postState(c, 0x4000);
  } else {
    postState(c, 0x100);
  }
  return ++nextRequest;
}

LONG WINAPI lineAnswer(DWORD call, LPCSTR, DWORD) {
  log("lineAnswer %lu", call);
  if (!validCall(call)) return kErrInvalCallHandle;
  // The same state a dialled call gets when it connects, so both kinds of call go on alike from
  // here.
  postState(call, 0x100);
  return ++nextRequest;
}

LONG WINAPI lineDrop(DWORD call, LPCSTR, DWORD) {
  log("lineDrop %lu", call);
  if (!validCall(call)) return kErrInvalCallHandle;
  // The slot stays in use until lineDeallocateCall, so the idle state can still find its line's
  // instance.
  postState(call, 0x1);  // idle
  return ++nextRequest;
}

LONG WINAPI lineDeallocateCall(DWORD call) {
  log("lineDeallocateCall %lu", call);
  if (!validCall(call)) return kErrInvalCallHandle;
  calls[call].used = false;
  return 0;
}

LONG WINAPI lineClose(DWORD line) {
  log("lineClose %lu", line);
  if (line == 0 || line > kDeviceCount || !lines[line - 1].open) return kErrInvalLineHandle;
  // Calls on the line keep their slots; each has to be released by lineDeallocateCall.
  lines[line - 1].open = false;
  return 0;
}

LONG WINAPI lineShutdown(DWORD app) {
  log("lineShutdown 0x%lx", app);
  // Windows lets only the thread that created a window destroy it, so this belongs on the thread
  // that called lineInitialize. With the window cleared, postState does nothing.
  if (window) DestroyWindow(window);
  window = nullptr;
  return 0;
}

// --- The test's controls --------------------------------------------------

// Copies the log out (and empties it).
void WINAPI doubleLog(char* buffer, int size) {
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s", logText);
  // Clearing the first character is enough, because log finds the end of the text by its length.
  logText[0] = '\0';
}

// An incoming data call on a device; its call handle.
DWORD WINAPI doubleOffer(DWORD device) {
  // newCall takes a line handle, hence the plus 1. The device should be open already, as the offer
  // is delivered with the instance lineOpenA stored.
  DWORD c = newCall(device + 1);
  postState(c, 0x2);
  return c;
}

// The far end hangs up.
void WINAPI doubleHangUp(DWORD call) { postState(call, 0x4000); }

}  // extern "C"
