// The library's lifetime under Wine: unloading it with FreeLibrary, and two
// threads on one channel at once:
//   quillon_unload_tests CASE midway PORTA PORTB SRCDIR DSTDIR NAME
//   quillon_unload_tests CASE cycles COUNT PORTA PORTB SRCDIR DSTDIR NAME
//   quillon_unload_tests CASE portopen PORT OPENED UNLOADED
//   quillon_unload_tests CASE pairs PORT ROUNDS SRCDIR
//   quillon_unload_tests CASE tapi-none
//   quillon_unload_tests CASE tapi-left
// "midway" starts a ZModem upload of NAME from channel 0 on PORTA to
// channel 1 on PORTB, unloads the library part way through it and watches
// from outside: the transfer must go on to its end, then let the module go;
// a second LoadLibrary must give a library in its load state. "cycles" loads
// the library COUNT times, each time sends NAME from channel 0 to channel 1,
// closes channel 0's port, leaves channel 1's open and unloads: no fault, and
// after every unload the process holds as many handles as before the first
// load. "portopen" opens PORT, makes the file OPENED, waits for OPENED.seen
// (the harness has looked at the held line), unloads the library and makes
// UNLOADED; the harness's end of the line must see it hang up then.
// "pairs" calls every pair of XferStop, ClosePort, OpenPort, XferStart,
// SetPortParam and DropCall from two threads at once, ROUNDS times each, at
// random moments of an upload (SRCDIR\\pairs.bin) that nobody answers on PORT, while a third thread
// polls the getters every millisecond. "tapi-none" and "tapi-left" run beside
// the TAPI32 double: a session that finds no modem (TAPI_DOUBLE_DEVICES=0)
// ends what it began, and a session still running at FreeLibrary keeps the
// module (the line service calls into it) until CloseTAPI.
// Folders are Windows paths; the harness compares the files after.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "library.h"
#include "xfer_steps.h"

namespace {

using wine_tests::Api;
using wine_tests::Checker;

constexpr const char kModuleName[] = "QuillonWin32.dll";
constexpr int kZmodem = 5;

bool moduleLoaded() { return GetModuleHandleA(kModuleName) != nullptr; }

// Waits up to ms for the module to be gone; true when it is.
bool waitUnmapped(DWORD ms) {
  ULONGLONG deadline = GetTickCount64() + ms;
  while (moduleLoaded()) {
    if (GetTickCount64() > deadline) return false;
    Sleep(5);
  }
  return true;
}

// The handles this process holds, from the system's handle table: the
// process's own count (GetProcessHandleCount) answers 0 under Wine.
long handleCount() {
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  // One row of the system handle table (class 16).
  struct Row {
    ULONG process;  // the owner's ID; Windows keeps only its low 16 bits here
    UCHAR type;
    UCHAR flags;
    USHORT value;
    void* object;
    ULONG access;
  };
  static_assert(sizeof(Row) == 8 + 2 * sizeof(void*), "a row of the system handle table (16 or 24 bytes)");
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  static std::vector<unsigned char> table(1 << 20);
  ULONG length = 0;
  LONG status;
  while ((status = query(16, table.data(), static_cast<ULONG>(table.size()), &length)) ==
         static_cast<LONG>(0xC0000004)) {  // the table did not fit
    table.resize(table.size() * 2);
  }
  if (status != 0) return -1;
  ULONG rows = *reinterpret_cast<ULONG*>(table.data());
  const Row* row = reinterpret_cast<const Row*>(table.data() + sizeof(ULONG_PTR));
  DWORD self = GetCurrentProcessId() & 0xFFFF;
  long count = 0;
  for (ULONG i = 0; i < rows; ++i) {
    if ((row[i].process & 0xFFFF) == self) ++count;
  }
  return count;
}

// Samples both channels until both have ended or ms ran out; true when both
// ended with status 6.
bool bothComplete(const Api& api, DWORD ms) {
  ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    int a = api.GetXferStatus(0);
    int b = api.GetXferStatus(1);
    bool ended = (a == 1 || a == 6) && (b == 1 || b == 6);
    if (ended) return a == 6 && b == 6;
    if (GetTickCount64() > deadline) return false;
    Sleep(2);
  }
}

// Channel 1 receives, channel 0 sends NAME (the receiver starts first).
bool startPair(Checker& c, const std::string& caseName, const Api& api, const char* portA, const char* portB,
               const char* srcDir, const char* dstDir, const std::string& name) {
  return wine_tests::openPort(c, caseName, api, 0, portA) && wine_tests::openPort(c, caseName, api, 1, portB) &&
         wine_tests::start(c, caseName, api, 1, 2, kZmodem, dstDir, {name}) &&
         wine_tests::start(c, caseName, api, 0, 1, kZmodem, srcDir, {name});
}

int midway(Checker& c, const std::string& caseName, const char* portA, const char* portB, const char* srcDir, const char* dstDir,
           const std::string& name) {
  auto label = [&](const char* what) { return (caseName + ": " + what); };
  const std::string target = std::string(dstDir) + "\\" + name;
  const long size = wine_tests::fileSize(std::string(srcDir) + "\\" + name);
  HMODULE module = LoadLibraryA(kModuleName);
  if (!c.check(module != nullptr, label("LoadLibrary").c_str(), "error %lu", GetLastError())) return 1;
  Api api = wine_tests::loadApi(module);
  if (!startPair(c, caseName, api, portA, portB, srcDir, dstDir, name)) return 1;

  ULONGLONG deadline = GetTickCount64() + 10000;
  long before = 0;
  while ((before = api.XferGetCurrBytes(1)) < size / 10 && GetTickCount64() < deadline) Sleep(2);
  int status = api.GetXferStatus(1);
  if (!c.check(before >= size / 10 && before < size && status >= 2 && status <= 5,
               label("the transfer is part way when the library is unloaded").c_str(),
               "%ld of %ld bytes, status %d", before, size, status)) {
    return 1;
  }
  c.check(FreeLibrary(module) != 0, label("FreeLibrary succeeds").c_str());
  c.check(moduleLoaded(), label("the running transfer keeps the module loaded").c_str());

  // Five seconds from outside: only the file and the module list are read.
  long grownTo = before;
  long gone = -1;
  ULONGLONG unloadedAt = GetTickCount64();
  for (int i = 0; i < 100; ++i) {
    Sleep(50);
    long now = wine_tests::fileSize(target);
    if (now > grownTo) grownTo = now;
    if (gone < 0 && !moduleLoaded()) gone = static_cast<long>(GetTickCount64() - unloadedAt);
  }
  c.check(grownTo == size, label("the transfer goes on to the end of the file after FreeLibrary").c_str(),
          "%ld of %ld bytes", grownTo, size);
  c.check(gone >= 0, label("the module is gone once the transfer has ended").c_str(), "still loaded after 5 s");
  std::printf("  (the module went %ld ms after FreeLibrary)\n", gone);

  module = LoadLibraryA(kModuleName);
  if (!c.check(module != nullptr, label("a second LoadLibrary").c_str(), "error %lu", GetLastError())) return 1;
  api = wine_tests::loadApi(module);
  char text[300] = {};
  int length = -1;
  api.GetFeedback(0, text, &length);
  c.check(api.GetXferStatus(0) == 0 && api.GetXferStatus(1) == 0 && api.GetPortStatus(1) == 0 && length == 0,
          label("the second load starts from the load state").c_str(), "statuses %d %d, port %d, text \"%s\"",
          api.GetXferStatus(0), api.GetXferStatus(1), api.GetPortStatus(1), text);
  if (wine_tests::openPort(c, caseName, api, 0, portA) && wine_tests::openPort(c, caseName, api, 1, portB)) {
    char hello[] = "after the reload";
    unsigned sent = 0;
    api.SendData(0, hello, sizeof hello, &sent);
    char back[64] = {};
    unsigned got = 0;
    unsigned total = 0;
    deadline = GetTickCount64() + 3000;
    while (total < sizeof hello && GetTickCount64() < deadline) {
      api.ReceiveData(1, back + total, sizeof back - total, &got);
      total += got;
      if (got == 0) Sleep(2);
    }
    c.check(total == sizeof hello && std::memcmp(back, hello, sizeof hello) == 0,
            label("raw data crosses the reopened ports").c_str(), "%u bytes", total);
  }
  api.ClosePort(0);
  api.ClosePort(1);
  FreeLibrary(module);
  c.check(waitUnmapped(2000), label("the last FreeLibrary unmaps the module").c_str());
  return 0;
}

int cycles(Checker& c, const std::string& caseName, int count, const char* portA, const char* portB, const char* srcDir, const char* dstDir,
           const std::string& name) {
  auto label = [&](const char* what) { return (caseName + ": " + what); };
  // A counter that misses handles would pass any leak.
  long base = handleCount();
  HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  long withProbe = handleCount();
  CloseHandle(probe);
  c.check(base > 0 && withProbe == base + 1 && handleCount() == base,
          label("the handle count sees one event come and go").c_str(), "%ld, %ld, %ld", base, withProbe,
          handleCount());

  // The count after each cycle; the first that differs from the start is reported.
  long grown = base;
  int grewAt = 0;
  int done = 0;
  for (int i = 1; i <= count; ++i) {
    // Only failures are reported per cycle; the count of good ones at the end.
    Checker quiet(true);
    HMODULE module = LoadLibraryA(kModuleName);
    if (module == nullptr) {
      c.check(false, label("LoadLibrary").c_str(), "cycle %d: error %lu", i, GetLastError());
      break;
    }
    Api api = wine_tests::loadApi(module);
    bool started = startPair(quiet, caseName, api, portA, portB, srcDir, dstDir, name);
    bool complete = started && bothComplete(api, 10000);
    if (started && !complete) {
      c.check(false, label("a cycle's transfer completes").c_str(), "cycle %d: statuses %d and %d, \"%s\"", i,
              api.GetXferStatus(0), api.GetXferStatus(1), wine_tests::feedback(api, 1).c_str());
    }
    api.ClosePort(0);  // channel 1's port is left for the unload to close
    FreeLibrary(module);
    if (!waitUnmapped(2000)) {
      c.check(false, label("each FreeLibrary unmaps the module").c_str(), "cycle %d", i);
      break;
    }
    if (!complete) break;
    ++done;
    long now = handleCount();
    if (grewAt == 0 && now != base) {
      grown = now;
      grewAt = i;
    }
  }
  c.check(done == count, label("every cycle loads, transfers and unloads").c_str(), "%d of %d", done, count);
  long last = handleCount();
  c.check(grewAt == 0 && last == base, label("each unload leaves as many handles as there were before").c_str(),
          "%ld before the first cycle, %ld after cycle %d, %ld after the last", base, grown, grewAt, last);
  return 0;
}

// Unloaded with a port left open: the unload closes it.
int portOpen(Checker& c, const std::string& caseName, const char* port, const char* opened, const char* unloaded) {
  auto label = [&](const char* what) { return (caseName + ": " + what); };
  long base = handleCount();
  HMODULE module = LoadLibraryA(kModuleName);
  if (!c.check(module != nullptr, label("LoadLibrary").c_str(), "error %lu", GetLastError())) return 1;
  Api api = wine_tests::loadApi(module);
  if (wine_tests::openPort(c, caseName, api, 0, port)) {
    char hello[] = "open";
    unsigned sent = 0;
    api.SendData(0, hello, 4, &sent);
    c.check(sent == 4, label("the port takes bytes").c_str(), "%u of 4", sent);
  }
  wine_tests::markReady(opened);
  // The harness looks at the line while it is held, then says so.
  const std::string looked = std::string(opened) + ".seen";
  ULONGLONG deadline = GetTickCount64() + 10000;
  while (GetFileAttributesA(looked.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < deadline) Sleep(5);
  FreeLibrary(module);
  c.check(waitUnmapped(2000), label("FreeLibrary unmaps the module").c_str());
  c.check(handleCount() == base, label("the unload closed the port and everything else").c_str(),
          "%ld handles before the load, %ld after the unload", base, handleCount());
  wine_tests::markReady(unloaded);
  return 0;
}

// --- Two threads on one channel -----------------------------------------

enum class Call { xferStop, closePort, openPort, xferStart, setPortParam, dropCall };
constexpr Call kCalls[] = {Call::xferStop,  Call::closePort,    Call::openPort,
                           Call::xferStart, Call::setPortParam, Call::dropCall};
const char* callName(Call call) {
  constexpr const char* names[] = {"XferStop", "ClosePort", "OpenPort", "XferStart", "SetPortParam", "DropCall"};
  return names[static_cast<int>(call)];
}
// The results a call may give whatever the other one did.
bool allowed(Call call, int result) {
  if (call == Call::openPort || call == Call::xferStart) return result == 0 || result == 1;
  if (call == Call::dropCall) return result == 0;  // no telephony session
  return result == 1;
}

constexpr int kPairChannel = 3;

struct PairCall {
  const Api* api;
  const char* port;
  Call call;
  DWORD delayMs;
  std::atomic<int>* released;
  int result;
  ULONGLONG tookMs;
};

int perform(const Api& api, Call call, const char* port) {
  switch (call) {
    case Call::xferStop: return api.XferStop(kPairChannel);
    case Call::closePort: return api.ClosePort(kPairChannel);
    case Call::openPort: return api.OpenPort(kPairChannel);
    case Call::xferStart: return api.XferStart(kPairChannel);
    case Call::setPortParam: return api.SetPortParam(kPairChannel, port, 115200, 8, 0, 0, 0, 0, 0);
    case Call::dropCall: return api.DropCall(kPairChannel);
  }
  return -1;
}

DWORD WINAPI pairThread(LPVOID raw) {
  auto* p = static_cast<PairCall*>(raw);
  p->released->fetch_add(1);
  while (p->released->load() < 2) {
  }
  Sleep(p->delayMs);
  ULONGLONG began = GetTickCount64();
  p->result = perform(*p->api, p->call, p->port);
  p->tookMs = GetTickCount64() - began;
  return 0;
}

// Calls every getter of the channel each millisecond and notes the first
// value out of its documented set.
struct Poller {
  const Api* api;
  std::atomic<bool> quit{false};
  std::atomic<long> passes{0};
  char fault[200] = {};
};

DWORD WINAPI pollThread(LPVOID raw) {
  auto* p = static_cast<Poller*>(raw);
  const Api& api = *p->api;
  while (!p->quit.load()) {
    int xfer = api.GetXferStatus(kPairChannel);
    int port = api.GetPortStatus(kPairChannel);
    int line = api.GetLineStatus(kPairChannel);
    char name[100];
    int nameLength = -1;
    api.XferGetCurrFileName(kPairChannel, name, &nameLength);
    char text[300];
    int textLength = -1;
    api.GetFeedback(kPairChannel, text, &textLength);
    bool whole = nameLength >= 0 && nameLength < 100 && static_cast<int>(std::strlen(name)) == nameLength &&
                 textLength >= 0 && textLength < 300 && static_cast<int>(std::strlen(text)) == textLength;
    bool known = (xfer <= 6 || xfer == 255) && (port == 0 || port == 1) && (line == 0 || line == 65535) &&
                 api.XferGetCurrFileSize(kPairChannel) >= 0 && api.XferGetCurrBytes(kPairChannel) >= 0;
    if ((!whole || !known) && p->fault[0] == '\0') {
      std::snprintf(p->fault, sizeof p->fault, "statuses %d %d %d, name length %d, text length %d", xfer, port, line,
                    nameLength, textLength);
    }
    p->passes.fetch_add(1);
    Sleep(1);
  }
  return 0;
}

int pairs(Checker& c, const std::string& caseName, const char* port, int rounds, const char* srcDir) {
  auto label = [&](const std::string& what) { return (caseName + ": " + what); };
  HMODULE module = LoadLibraryA(kModuleName);
  if (!c.check(module != nullptr, label("LoadLibrary").c_str(), "error %lu", GetLastError())) return 1;
  Api api = wine_tests::loadApi(module);
  if (!wine_tests::openPort(c, caseName, api, kPairChannel, port)) return 1;
  // A ZModem upload that nobody answers: it invites again and again.
  api.XferSetParam(kPairChannel, 1, kZmodem);
  api.XferSetWorkDir(kPairChannel, srcDir);
  api.XferClearAllFiles(kPairChannel);
  api.XferAddFile(kPairChannel, "pairs.bin");
  // One start and stop first makes what the channel keeps for its life.
  api.XferStart(kPairChannel);
  api.XferStop(kPairChannel);

  Poller poller;
  poller.api = &api;
  HANDLE pollHandle = CreateThread(nullptr, 0, pollThread, &poller, 0, nullptr);
  long base = handleCount();
  std::mt19937 rng(0x2CA11);
  int caughtRunning = 0;
  int total = 0;
  for (std::size_t i = 0; i < std::size(kCalls); ++i) {
    for (std::size_t j = i; j < std::size(kCalls); ++j) {
      std::string pair = std::string(callName(kCalls[i])) + " and " + callName(kCalls[j]);
      Checker quiet(true);
      bool rowOk = true;
      for (int round = 0; round < rounds && rowOk; ++round, ++total) {
        rowOk = quiet.check(api.XferStart(kPairChannel) == 1, label(pair + ": XferStart accepted").c_str(),
                            "round %d: \"%s\"", round, wine_tests::feedback(api, kPairChannel).c_str());
        if (!rowOk) break;
        Sleep(rng() % 30);
        if (api.GetXferStatus(kPairChannel) == 2) ++caughtRunning;
        std::atomic<int> released{0};
        PairCall calls[2] = {{&api, port, kCalls[i], static_cast<DWORD>(rng() % 2), &released, -1, 0},
                             {&api, port, kCalls[j], static_cast<DWORD>(rng() % 2), &released, -1, 0}};
        HANDLE threads[2] = {CreateThread(nullptr, 0, pairThread, &calls[0], 0, nullptr),
                             CreateThread(nullptr, 0, pairThread, &calls[1], 0, nullptr)};
        if (WaitForMultipleObjects(2, threads, TRUE, 10000) != WAIT_OBJECT_0) {
          // A hang: say which call is stuck, and end here (the calls never return).
          for (const PairCall& p : calls) {
            if (p.tookMs == 0 && p.result == -1) c.check(false, label(pair + ": the calls return").c_str(), "%s is stuck in round %d", callName(p.call), round);
          }
          std::fflush(stdout);
          ExitProcess(1);
        }
        CloseHandle(threads[0]);
        CloseHandle(threads[1]);
        for (const PairCall& p : calls) {
          rowOk = quiet.check(p.tookMs < 2000, label(pair + ": each call returns within 2 s").c_str(),
                              "round %d: %s took %llu ms", round, callName(p.call), p.tookMs) && rowOk;
          rowOk = quiet.check(allowed(p.call, p.result), label(pair + ": each call gives a result it may").c_str(),
                              "round %d: %s gave %d", round, callName(p.call), p.result) && rowOk;
        }
        api.XferStop(kPairChannel);
        if (api.GetPortStatus(kPairChannel) == 0) {
          rowOk = quiet.check(api.OpenPort(kPairChannel) == 1, label(pair + ": the port opens again").c_str(),
                              "round %d: \"%s\"", round, wine_tests::feedback(api, kPairChannel).c_str()) && rowOk;
        }
        char general[100];
        int length = 0;
        api.GetFeedback(-1, general, &length);
      }
      c.check(rowOk, label(pair + ": every round").c_str(), "see above");
      c.check(handleCount() == base, label(pair + ": no handle is left behind").c_str(), "%ld, %ld at the start",
              handleCount(), base);
    }
  }
  poller.quit.store(true);
  WaitForSingleObject(pollHandle, INFINITE);
  CloseHandle(pollHandle);
  c.check(poller.fault[0] == '\0', label("every getter gives a documented value, whole").c_str(), "%s", poller.fault);
  c.check(poller.passes.load() > total, label("the getters were polled throughout").c_str(), "%ld passes",
          poller.passes.load());
  c.check(caughtRunning >= total / 2, label("most rounds catch the transfer running").c_str(), "%d of %d",
          caughtRunning, total);
  api.ClosePort(kPairChannel);
  FreeLibrary(module);
  return 0;
}

// --- Telephony and the unload (beside the TAPI32 double) ------------------

// The double's log since the last look.
std::string doubleLog() {
  using LogFn = void(WINAPI*)(char*, int);
  auto f = reinterpret_cast<LogFn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("tapi32.dll"), "doubleLog")));
  static char text[8192];
  text[0] = '\0';
  if (f) f(text, sizeof text);
  return text;
}

void pumpMessages(DWORD ms) {
  ULONGLONG end = GetTickCount64() + ms;
  do {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(1);
  } while (GetTickCount64() < end);
}

int tapiNone(Checker& c, const std::string& caseName) {
  auto label = [&](const char* what) { return (caseName + ": " + what); };
  HMODULE module = LoadLibraryA(kModuleName);
  if (!c.check(module != nullptr, label("LoadLibrary").c_str(), "error %lu", GetLastError())) return 1;
  Api api = wine_tests::loadApi(module);
  c.check(api.InitTAPI() == 0, label("InitTAPI finds no modem").c_str());
  std::string text = wine_tests::feedback(api, -1);
  c.check(text == "There is no modem installed on your PC.", label("and says so").c_str(), "\"%s\"", text.c_str());
  std::string log = doubleLog();
  c.check(log.find("lineShutdown") != std::string::npos, label("the session it began is shut down").c_str(),
          "the double's log: %s", log.c_str());
  FreeLibrary(module);
  c.check(waitUnmapped(2000), label("FreeLibrary unmaps the module").c_str());
  // A message of the session left to the unmapped module would end the
  // program here, which the harness reports.
  pumpMessages(100);
  return 0;
}

int tapiLeft(Checker& c, const std::string& caseName) {
  auto label = [&](const char* what) { return (caseName + ": " + what); };
  HMODULE module = LoadLibraryA(kModuleName);
  if (!c.check(module != nullptr, label("LoadLibrary").c_str(), "error %lu", GetLastError())) return 1;
  Api api = wine_tests::loadApi(module);
  if (!c.check(api.InitTAPI() == 1, label("InitTAPI").c_str(), "\"%s\"", wine_tests::feedback(api, -1).c_str())) {
    return 1;
  }
  FreeLibrary(module);
  c.check(moduleLoaded(), label("a running session keeps the module").c_str());
  // An incoming call now reaches the library's callback, which must still be there.
  using OfferFn = DWORD(WINAPI*)(DWORD);
  auto offer = reinterpret_cast<OfferFn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("tapi32.dll"), "doubleOffer")));
  if (offer) offer(2);
  pumpMessages(200);
  c.check(doubleLog().find("lineAnswer") != std::string::npos, label("the callback answered the call").c_str());
  module = LoadLibraryA(kModuleName);
  api = wine_tests::loadApi(module);
  c.check(api.CloseTAPI() == 1, label("CloseTAPI ends the session left running").c_str());
  FreeLibrary(module);
  c.check(waitUnmapped(2000), label("then the last FreeLibrary unmaps the module").c_str());
  pumpMessages(100);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: see the top of unload_tests.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Checker c;
  if (argc == 8 && std::strcmp(argv[2], "midway") == 0) {
    midway(c, argv[1], argv[3], argv[4], argv[5], argv[6], argv[7]);
  } else if (argc == 9 && std::strcmp(argv[2], "cycles") == 0) {
    cycles(c, argv[1], std::atoi(argv[3]), argv[4], argv[5], argv[6], argv[7], argv[8]);
  } else if (argc == 6 && std::strcmp(argv[2], "portopen") == 0) {
    portOpen(c, argv[1], argv[3], argv[4], argv[5]);
  } else if (argc == 6 && std::strcmp(argv[2], "pairs") == 0) {
    pairs(c, argv[1], argv[3], std::atoi(argv[4]), argv[5]);
  } else if (argc == 3 && std::strcmp(argv[2], "tapi-none") == 0) {
    tapiNone(c, argv[1]);
  } else if (argc == 3 && std::strcmp(argv[2], "tapi-left") == 0) {
    tapiLeft(c, argv[1]);
  } else {
    return usage();
  }
  return c.failed() == 0 ? 0 : 1;
}
