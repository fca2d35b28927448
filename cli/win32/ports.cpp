// Serial port names and the port list on Windows.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common.h"
#include "ports_cmd.h"
#include "text.h"

namespace quillon::cli {
namespace {

constexpr std::size_t kMaxPortName = 9;
constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr int kLastCom = 256;

// The number of a name COMn (any case, no leading zero); 0 when it is not one.
int comNumber(const std::string& name) {
  // The length limit admits COM1 to COM999 and keeps atoi far from overflow, so a caller that
  // needs the range up to 256 checks it itself. COM0 and COM07 both give 0 through the test on the
  // fourth character.
  if (name.size() < 4 || name.size() > 6 || _strnicmp(name.c_str(), "COM", 3) != 0 || name[3] == '0') return 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
  }
  return std::atoi(name.c_str() + 3);
}

// The serial ports the registry's device map lists, port name -> device.
void fromRegistry(std::map<std::string, std::string>& ports) {
  HKEY key;
  // Without the key nothing is added, and the DOS device names can still fill the map.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    char device[256];
    BYTE port[256];
    // Both lengths are in-out arguments that the call overwrites, so they are set again on each
    // pass. The port buffer holds one byte back because registry strings need not end in a NUL.
    DWORD deviceLength = sizeof device;
    DWORD portLength = sizeof port - 1;
    DWORD type = 0;
    LONG r = RegEnumValueA(key, i, device, &deviceLength, nullptr, &type, port, &portLength);
    // A value too large for the buffers is passed over and the index still moves on; other
    // failures, the end of the list among them, stop the loop.
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    port[portLength] = '\0';
    std::string name(reinterpret_cast<char*>(port));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    // The value's data is the port and its name is the device, hence the swap. A port listed twice
    // keeps the later device.
    if (!name.empty()) ports[name] = device;
  }
  RegCloseKey(key);
}

// The COM devices of the DOS device names (ports some drivers leave out of
// the device map).
void fromDosDevices(std::map<std::string, std::string>& ports) {
  std::string names(65536, '\0');
  // With a null device name the call returns every DOS device name, each ended by a NUL, with one
  // more NUL after the last. On failure n is 0 and the loop below does not run.
  DWORD n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
  // For "COM3\0NUL\0\0" the offset goes 0, 5, 9, and the empty name at 9 ends the walk.
  for (std::size_t at = 0; at < n && names[at] != '\0'; at += std::strlen(names.c_str() + at) + 1) {
    std::string name = names.c_str() + at;
    // Entries already in the map win, so this has to run after fromRegistry.
    if (comNumber(name) == 0 || ports.count(name) > 0) continue;
    char target[512];
    // The target may be a list of strings; the assignment takes the first, up to its NUL.
    ports[name] = QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 ? target : "?";
  }
}

// Wine's ntdll exports this function and the one in Windows does not. The module is loaded in
// every process, so its handle needs no LoadLibrary or release.
bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace

const char kPortHelp[] = "port name (COM1 ... COM256, or \\\\.\\COMn)";
const char kTransferPortHelp[] = "port name (COM1 ... COM256, or \\\\.\\COMn)";
const char kStdioHelp[] = "";
const std::vector<StopBitsName> kStopBitsNames{
    {"1", StopBitsOne}, {"1.5", StopBitsOneAndHalf}, {"2", StopBitsTwo}};
// The serial drivers take one and a half only with 5 data bits, and two with 6 to 8.
const char kStopBitsHelp[] = "1, 1.5 or 2 (1.5 with --data-bits 5)";

// Returns the bare name without the device prefix and sets error only on refusal. For example,
// \\.\com12: loses its prefix, then its colon, and comes back as COM12.
std::optional<std::string> portNameFor(const std::string& given, std::string& error) {
  if (given.empty()) {
    error = "the port name is empty";
    return std::nullopt;
  }
  if (given == "-") {
    error = "- (standard input and output as the line) is for POSIX systems; give a port such as COM1";
    return std::nullopt;
  }
  std::string name = given;
  // The prefix has to go before the separator check, which would otherwise refuse its backslashes.
  if (name.compare(0, std::strlen(kDevicePrefix), kDevicePrefix) == 0) name = name.substr(std::strlen(kDevicePrefix));
  // "COM3:", as the mode command writes it.
  if (name.size() > 1 && name.back() == ':') name.pop_back();
  // Only one closing colon was dropped, so "COM3::" is still refused here, as is a prefix with
  // nothing after it.
  if (name.find_first_of("\\/:") != std::string::npos || name.empty()) {
    error = "the library opens ports by their device names (COM1 ... COM256, or \\\\.\\NAME); \"" + given +
            "\" is not one";
    return std::nullopt;
  }
  // Only COM followed by a digit is held to the numbering: COM0, COM12x and COM257 are refused,
  // while a name such as COMX goes on to the length check.
  if (_strnicmp(name.c_str(), "COM", 3) == 0 && name.size() > 3 &&
      std::isdigit(static_cast<unsigned char>(name[3]))) {
    int n = comNumber(name);
    if (n < 1 || n > kLastCom) {
      error = "COM ports are numbered from COM1 to COM256; \"" + given + "\" is not one";
      return std::nullopt;
    }
    return "COM" + std::to_string(n);
  }
  if (name.size() > kMaxPortName) {
    error = "the library takes port names of at most 9 characters; \"" + name + "\" has " +
            std::to_string(name.size());
    return std::nullopt;
  }
  return name;
}

std::string whyPortFails(const std::string& portName) {
  std::string path = kDevicePrefix + portName;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    // It opens: the library's later steps are what failed.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    std::string why;
    if (!GetCommState(h, &dcb)) why = portName + " is not a serial port: " + windowsReason(GetLastError());
    CloseHandle(h);
    return why;
  }
  DWORD error = GetLastError();
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return portName + " is in use by another program";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "there is no such port; quillon ports lists the ports there are";
    default: return portName + ": " + windowsReason(error);
  }
}

struct FlowPreset::State {};

FlowPreset::FlowPreset(const std::string& portName, FlowChoice choice) : state_(std::make_unique<State>()) {
  // No sharing, as the library opens it: a port another program holds is
  // refused here and left alone. It has to be closed again before the
  // library's own open.
  std::string path = kDevicePrefix + portName;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(h, &dcb)) {
    // The library sets RTS/CTS for rtscts, and only the characters and
    // limits for xonxoff.
    if (choice != FlowChoice::rtscts) {
      dcb.fOutxCtsFlow = FALSE;
      dcb.fOutxDsrFlow = FALSE;
      dcb.fDsrSensitivity = FALSE;
      dcb.fRtsControl = RTS_CONTROL_ENABLE;
      dcb.fDtrControl = DTR_CONTROL_ENABLE;
    }
    dcb.fOutX = choice == FlowChoice::xonxoff;
    dcb.fInX = choice == FlowChoice::xonxoff;
    SetCommState(h, &dcb);
  }
  CloseHandle(h);
}

FlowPreset::~FlowPreset() = default;

int runPorts() {
  std::map<std::string, std::string> found;
  fromRegistry(found);
  fromDosDevices(found);
  std::vector<std::pair<std::string, std::string>> rows(found.begin(), found.end());
  // COM2 before COM10; other names after the COM ports.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    int na = comNumber(a.first), nb = comNumber(b.first);
    if ((na == 0) != (nb == 0)) return na != 0;
    // Equal numbers arise for two names outside the COM scheme (both 0) or for spellings that
    // differ in case; text order then keeps the comparison consistent.
    return na != nb ? na < nb : a.first < b.first;
  });
  if (rows.empty()) {
    std::printf("No serial ports found.\n");
  } else {
    std::printf("%-10s %s\n", "PORT", "DEVICE");
    for (const auto& [port, device] : rows) std::printf("%-10s %s\n", port.c_str(), device.c_str());
  }
  std::printf("Give a port as --port COM3 (or \\\\.\\COM3). A pair of virtual ports joined as a null-modem\n"
              "cable serves quillon demo --ports A,B.\n");
  if (underWine()) {
    std::printf("Under Wine, a port mapped by a link in dosdevices opens by its name but is listed only once\n"
                "the prefix knows it (HKLM\\Software\\Wine\\Ports, then a restart of the prefix).\n");
  }
  return kExitOk;
}

}  // namespace quillon::cli
