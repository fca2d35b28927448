// The telephony exports of QuillonWin32.dll under Wine, against the TAPI32
// double (tapi_double/): the session, the modem list, the refusals, calls
// from dialling to both kinds of hang-up, and the records handed to the line
// service. Run with "missing" when no TAPI32 can be loaded at all.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "QuillonWin32.h"
#include "check.h"

namespace {

// Runs one of two linear scripts against the library, where each step builds on the session,
// bindings and calls left by the steps before it. The library is called through its import
// library, while the TAPI32 double is driven through exports looked up in the loaded tapi32.dll.
// Call progress arrives as window messages, so a script has to pump them on this thread before it
// can expect a new line status. The double's log shows what the library asked of it, and the
// shared checker's failure count decides the exit code.
wine_tests::Checker checker;

void check(bool ok, const std::string& what) { checker.check(ok, what.c_str()); }

void checkEqual(long got, long want, const std::string& what) {
  checker.check(got == want, what.c_str(), "got %ld, want %ld", got, want);
}

void checkText(const std::string& got, const std::string& want, const std::string& what) {
  checker.check(got == want, what.c_str(), "got \"%s\", want \"%s\"", got.c_str(), want.c_str());
}

// Builds the string from the stored length, not up to the terminator, so a wrong length shows as a
// wrong text. Reading empties the text, so each message can be checked once.
std::string feedback(int channel) {
  char buffer[300];
  int length = 0;
  GetFeedback(channel, buffer, &length);
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Lets the line service's messages reach the library's callback.
void pump(DWORD ms) {
  // The signed difference keeps the deadline right when the tick count wraps. With end at 5 and
  // the clock at 0xFFFFFFFB, the subtraction gives 10 ms left, where a plain comparison would stop
  // at once.
  DWORD end = GetTickCount() + ms;
  do {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(1);
  } while (static_cast<LONG>(end - GetTickCount()) > 0);
}

// Pumps until the channel's line status reads want; every status seen.
std::set<int> waitStatus(int channel, int want, DWORD ms = 3000) {
  std::set<int> seen;
  DWORD end = GetTickCount() + ms;
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&msg);
      // Sampled after each message, since one pass may dispatch several: if 2 and 3 arrive
      // together, a single reading after the loop would miss the 2.
      seen.insert(GetLineStatus(channel));
    }
    int s = GetLineStatus(channel);
    seen.insert(s);
    // A timeout returns like a success, so callers check the status themselves afterwards.
    if (s == want || static_cast<LONG>(end - GetTickCount()) <= 0) return seen;
    Sleep(1);
  }
}

template <typename F>
F proc(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Entry points of the double, valid while tapi32.dll stays loaded. take copies the static buffer
// into a new string, so an earlier result survives the next call.
struct Double {
  void(WINAPI* log)(char*, int);
  DWORD(WINAPI* offer)(DWORD);
  void(WINAPI* hangUp)(DWORD);
  std::string take() {
    static char buffer[8192];
    log(buffer, sizeof buffer);
    return buffer;
  }
};

// Searches for the entry anywhere in the log, so neither the order nor the number of entries is
// checked.
void checkLogged(const std::string& log, const std::string& entry) {
  check(log.find(entry) != std::string::npos, "the line service was asked: " + entry);
}

// Starts with the text "x" and length -1, so a refused call passes only if it stores an empty text
// and a 0 itself.
std::string entry(int(QUILLON_CALL* get)(unsigned short, char*, int*), unsigned short index, int& result) {
  char buffer[50] = "x";
  int length = -1;
  result = get(index, buffer, &length);
  check(length == static_cast<int>(std::strlen(buffer)), "the length stored matches the text");
  return buffer;
}

int missingLibrary() {
  checkEqual(InitTAPI(), 0, "InitTAPI without TAPI32");
  checkText(feedback(-1), "Function lineInitialize() failed.", "text without TAPI32");
  // The second attempt must fail with the same text; "already initialized" would mean that the
  // failed one had left a session behind.
  checkEqual(InitTAPI(), 0, "InitTAPI again without TAPI32");
  checkText(feedback(-1), "Function lineInitialize() failed.", "text again without TAPI32");
  checkEqual(CloseTAPI(), 0, "CloseTAPI without a session");
  checkText(feedback(-1), "TAPI was not initialized yet.", "CloseTAPI text");
  checkEqual(GetModemCount(), 0, "no modems");
  return 0;
}

int withDouble() {
  // Before any session.
  checkEqual(GetModemCount(), 0, "count at load");
  checkEqual(GetLineStatus(0), 0, "status at load");
  checkEqual(GetLineStatus(8), 10, "status of channel 8");
  checkEqual(MakeCall(0, "1"), 0, "MakeCall before InitTAPI");
  checkText(feedback(-1), "TAPI is not initialized yet.", "MakeCall before InitTAPI");

  checkEqual(InitTAPI(), 1, "InitTAPI");
  // GetModuleHandleA finds only a module already loaded and adds no reference, so this has to
  // follow InitTAPI and needs no FreeLibrary.
  HMODULE tapi = GetModuleHandleA("tapi32.dll");
  check(tapi != nullptr, "the double is loaded");
  // The steps below call through pointers from this module, so the script stops here; the failed
  // check above is already counted.
  if (!tapi) return 1;
  Double line{proc<void(WINAPI*)(char*, int)>(tapi, "doubleLog"), proc<DWORD(WINAPI*)(DWORD)>(tapi, "doubleOffer"),
              proc<void(WINAPI*)(DWORD)>(tapi, "doubleHangUp")};
  std::string log = line.take();
  checkLogged(log, "lineInitialize TAPI");
  checkLogged(log, "lineNegotiateAPIVersion 0 0x10003-0x30000");
  checkLogged(log, "lineGetDevCapsA 2 version 0x20000 ext 0 size 1252");
  checkLogged(log, "lineOpenA 2 version 0x20000 ext 0 privileges 0x6 media 0x10");
  checkLogged(log, "lineOpenA params 176 bearer 0 rates 300-115200 media 0x10 flags 0x2 addressMode 0x1 address 0 rest zero");
  checkLogged(log, "lineGetIDA line 3 address 0 call 0 select 0x1 size 1024 class comm/datamodem/portname");
  check(log.find("lineOpenA 1 ") == std::string::npos, "the voice line is not opened");
  check(log.find("lineGetDevCapsA 4") == std::string::npos, "no caps asked where the version failed");

  checkEqual(GetModemCount(), 2, "Standard Modem, the voice line and the old modem are left out");
  int result = 0;
  checkText(entry(GetModemName, 0, result), "Wine Modem A", "modem 0");
  checkText(entry(GetModemPort, 1, result), "COM6", "port of modem 1");
  // Only the low 16 bits of the index count.
  auto wideName = proc<int(WINAPI*)(unsigned, char*, int*)>(GetModuleHandleA("QuillonWin32.dll"), "GetModemName");
  char name[50] = "";
  int length = 0;
  // The header's unsigned short would cut 65536 to 0 in the caller. wideName is declared with
  // unsigned, so the whole value reaches the library, which must reduce it itself.
  checkEqual(wideName(65536, name, &length), 1, "GetModemName 65536");
  checkText(name, "Wine Modem A", "GetModemName 65536 is modem 0");
  checkText(entry(GetModemName, 2, result), "", "modem 2");
  checkEqual(result, 0, "modem 2 refused");
  checkText(feedback(-1), "Modem choice is not valid.", "modem 2 text");

  // The refusal must leave the first session intact, because the rest of the script runs on it.
  checkEqual(InitTAPI(), 0, "InitTAPI twice");
  checkText(feedback(-1), "TAPI was initialized already.", "InitTAPI twice");
  for (int ch = 0; ch < 8; ++ch) {
    checkEqual(GetLineStatus(ch), 65535, "status after InitTAPI");
    checkEqual(GetPortStatus(ch), 0, "port after InitTAPI");
  }

  // Channel 3 on modem A, channel 1 on modem B, channel 2 without a modem.
  checkEqual(SetPortParam(3, "COM5", 115200, 8, 0, 0, 0, 1, 0), 1, "bind channel 3");
  checkEqual(SetPortParam(1, "COM6", 115200, 8, 0, 0, 0, 1, 1), 1, "bind channel 1");
  checkEqual(SetPortParam(2, "COM1", 115200, 8, 0, 0, 0, 0, 0), 1, "channel 2 without modem");
  checkEqual(MakeCall(2, "1"), 0, "dial without modem");
  checkText(feedback(2), "Dial-out is not allowed for this port.", "dial without modem");
  checkEqual(WaitForCall(2), 0, "wait without modem");
  checkText(feedback(2), "Wait-for-call is not allowed for this port.", "wait without modem");
  checkEqual(DropCall(2), 0, "drop without modem");
  // Unlike the refusals of MakeCall and WaitForCall, this one lands in the general text.
  checkText(feedback(-1), "The modem choice is not valid.", "drop without modem");
  checkEqual(MakeCall(1, ""), 0, "empty number");
  checkText(feedback(1), "Phone number is empty.", "empty number");
  checkEqual(GetLineStatus(1), 65535, "empty number prepared the channel");

  // Dial out from channel 1.
  line.take();
  // Returns 1 before the call is connected; statuses 2 and 3 come only while waitStatus pumps.
  checkEqual(MakeCall(1, "555"), 1, "MakeCall");
  std::set<int> seen = waitStatus(1, 3);
  check(seen.count(2) == 1, "the dial was proceeding");
  checkEqual(GetLineStatus(1), 3, "connected");
  log = line.take();
  checkLogged(log, "lineMakeCallA line 4 number 555 country 0");
  checkLogged(log, "lineMakeCallA params 176 bearer 0 rates 0-0 media 0x10 flags 0x2 addressMode 0x1 address 0 rest zero");
  checkLogged(log, "select 0x4 size 1024 class comm/datamodem");
  // "not opened" contains "opened", so both searches are needed: a log with "not opened" passes
  // the first, fails the second and gives false.
  bool bound = log.find("opened") != std::string::npos && log.find("not opened") == std::string::npos;
  checkEqual(GetPortStatus(1), bound ? 1 : 0, "the call's port is bound when the service hands it over");
  if (bound) {
    unsigned int sent = 0;
    checkEqual(SendData(1, "ping", 4, &sent), 1, "data over the call");
  }

  // An incoming call on modem A reaches channel 3, not channel 1.
  DWORD incoming = line.offer(2);
  // No WaitForCall was made for channel 3, so the library answers on the strength of the binding
  // alone.
  seen = waitStatus(3, 3);
  check(seen.count(1) == 1, "the offered call was answered");
  checkEqual(GetLineStatus(3), 3, "incoming call connected");
  checkEqual(GetLineStatus(1), 3, "the first call is untouched");
  checkLogged(line.take(), "lineAnswer " + std::to_string(incoming));

  // The far end hangs up: 4, the port marked closed, the call deallocated.
  line.hangUp(incoming);
  waitStatus(3, 4);
  checkEqual(GetLineStatus(3), 4, "remote hang-up");
  checkEqual(GetPortStatus(3), 0, "port marked closed");
  // The drop and the deallocation may follow the status change, so pumping goes on before the log
  // is read.
  pump(300);
  log = line.take();
  checkLogged(log, "lineDrop " + std::to_string(incoming));
  checkLogged(log, "lineDeallocateCall " + std::to_string(incoming));

  // Busy.
  checkEqual(MakeCall(3, "busy"), 1, "dial a busy number");
  waitStatus(3, 5);
  checkEqual(GetLineStatus(3), 5, "busy");

  // DropCall closes at once, the service's idle brings 4.
  checkEqual(DropCall(1), 1, "DropCall");
  // Nothing is pumped since DropCall, so 65535 must come from the call itself; the 4 can arrive
  // only in the wait below.
  checkEqual(GetLineStatus(1), 65535, "DropCall closed the port");
  checkEqual(GetXferStatus(1), 255, "DropCall ends like ClosePort");
  waitStatus(1, 4);
  checkEqual(GetLineStatus(1), 4, "idle after DropCall");

  line.take();
  checkEqual(CloseTAPI(), 1, "CloseTAPI");
  log = line.take();
  // 3 and 4 are the line handles of modems A and B seen in the earlier entries; both must be
  // closed.
  checkLogged(log, "lineClose 3");
  checkLogged(log, "lineClose 4");
  checkLogged(log, "lineShutdown 0x1234");
  checkEqual(GetModemCount(), 2, "the count of the last session stays");
  checkEqual(CloseTAPI(), 0, "CloseTAPI twice");
  checkText(feedback(-1), "TAPI was not initialized yet.", "CloseTAPI twice");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool missing = argc > 1 && std::strcmp(argv[1], "missing") == 0;
  if (missing) {
    missingLibrary();
  } else {
    withDouble();
  }
  // The scripts' return values are not needed, since whatever stops one early is a failed check.
  return checker.failed() == 0 ? 0 : 1;
}
