// Unloading the library with FreeLibrary, under Wine:
//   quillon_unload_tests CASE midway PORTA PORTB SRCDIR DSTDIR NAME
//   quillon_unload_tests CASE cycles COUNT PORTA PORTB SRCDIR DSTDIR NAME
// "midway" starts a ZModem upload of NAME from channel 0 on PORTA to
// channel 1 on PORTB, unloads the library part way through it and watches
// from outside: the transfer must go on to its end, then let the module go;
// a second LoadLibrary must give a library in its load state. "cycles" loads
// the library COUNT times, each time sends NAME from channel 0 to channel 1,
// closes channel 0's port, leaves channel 1's open and unloads: no fault, and
// after every unload the process holds as many handles as before the first
// load. Folders are Windows paths; the harness compares the files after.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  } else {
    return usage();
  }
  return c.failed() == 0 ? 0 : 1;
}
