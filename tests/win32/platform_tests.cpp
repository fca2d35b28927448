// The Win32 platform layer on its own, linked from the engine's objects:
// device names, files, threads, events and engine time, and with two COM
// ports (a data line and line_peer.py's control line) the serial port.
// Usage: quillon_platform_tests [DATA_PORT CONTROL_PORT]
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "check.h"
#include "platform/file.h"
#include "platform/serial_port.h"
#include "platform/thread.h"

namespace p = quillon::platform;
using wine_tests::Checker;

namespace {

// The table fixes the rule: case is ignored, only the last path component counts, and what matters
// is its part before the first dot, without trailing spaces. So "NUL .txt" is reserved through
// "NUL", while "file.con" is not.
void checkDeviceNames(Checker& c) {
  struct Case {
    const char* name;
    bool reserved;
  };
  // COM needs exactly one digit from 1 to 9 to be reserved here, hence the false cases COM0, COM10
  // and COMA.
  constexpr Case kCases[] = {
      {"CON", true},       {"con", true},         {"Con.txt", true},     {"NUL ", true},
      {"nul.", true},      {"NUL .txt", true},    {"aux.tar.gz", true},  {"PRN", true},
      {"COM1", true},      {"com9.log", true},    {"LPT5", true},        {"lpt1:", true},
      {"C:\\dir\\nul.txt", true}, {"dir/aux", true},
      {"CONSOLE", false},  {"COM0", false},       {"COM10", false},      {"LPT", false},
      {"NULL", false},     {"file.con", false},   {"xCON", false},       {"", false},
      {"COMA", false},     {"readme.txt", false},
  };
  for (const Case& k : kCases) {
    char name[80];
    std::snprintf(name, sizeof name, "isReservedDeviceName(\"%s\") is %s", k.name, k.reserved ? "true" : "false");
    c.check(p::isReservedDeviceName(k.name) == k.reserved, name);
  }
}

// The steps build on one file and reuse one File, so each open is closed before the next and the
// order matters.
void checkFiles(Checker& c) {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  char path[MAX_PATH + 20];
  // GetTempPathA returns a path ending in a backslash, so none is added. The process id keeps
  // simultaneous runs off each other's file.
  std::snprintf(path, sizeof path, "%squillon-%lu.bin", folder, GetCurrentProcessId());

  static unsigned char data[5000];
  // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block, so data[0] is 0 but
  // data[256] is 1. A read from an offset wrong by 256 therefore fails the comparison.
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
  p::File f{};
  c.check(p::createForWrite(f, path) && p::writeFile(f, data, sizeof data) == 5000, "a new file takes 5000 bytes");
  p::File other{};
  // Must run while f is still open for writing, since the refusal comes from that open handle.
  c.check(!p::openForRead(other, path), "a file being written is not shared");
  p::closeFile(f);
  c.check(p::pathExists(path), "pathExists sees the file");
  c.check(p::folderExists(folder) && !p::folderExists(path), "folderExists tells the folder from the file");

  unsigned char back[3000];
  std::memset(back, 0xEE, sizeof back);
  c.check(p::openForRead(f, path) && p::fileSize(f) == 5000, "fileSize reports 5000");
  // Asking for 3000 bytes with 1000 left (5000 - 4000) makes this a short read, which must report
  // the real count.
  c.check(p::seekTo(f, 4000) && p::readFile(f, back, 3000) == 1000 && std::memcmp(back, data + 4000, 1000) == 0,
          "a read after seekTo(4000) gives the last 1000 bytes");
  // The 0xEE fill at index 1000 shows that neither read wrote beyond the 1000 bytes there were.
  c.check(p::readFile(f, back, 3000) == 0 && back[1000] == 0xEE, "a read at the end gives 0 bytes");
  std::int64_t written = p::modifiedTime(f);
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // The window of 60 seconds back and 5 ahead allows for a slow run and clock rounding, yet a time
  // in another unit or epoch falls outside it.
  c.check(written > now - 60 && written <= now + 5, "modifiedTime is when the file was written, in Unix seconds",
          "%lld against %lld", static_cast<long long>(written), static_cast<long long>(now));
  c.check(p::fileMode(f) == -1, "no mode on Windows");
  p::closeFile(f);

  // A received file takes its sender's date once it is whole; closing it
  // afterwards must not change it.
  c.check(p::createForWrite(f, path) && p::writeFile(f, data, 10) == 10 && p::setModifiedTime(f, 1000000000),
          "setModifiedTime on a file being written");
  p::closeFile(f);
  // 1000000000 lies in 2001, so a close that stamped the current time would show. The date is read
  // through a fresh handle.
  c.check(p::openForRead(f, path) && p::modifiedTime(f) == 1000000000, "the date stays after the close",
          "%lld", static_cast<long long>(p::modifiedTime(f)));
  p::closeFile(f);

  // The file held 10 bytes before this, so a size of 0 proves the old content went.
  c.check(p::createForWrite(f, path) && p::fileSize(f) == 0, "createForWrite replaces an existing file");
  p::closeFile(f);
  c.check(p::removeFile(path) && !p::pathExists(path), "removeFile deletes it");
  c.check(!p::openForRead(f, path) && !f.open, "openForRead of a missing file fails");
}

// Shared between checkThreads and its thread. It lives on the checker's stack, so the thread must
// be joined before that function returns.
struct ThreadProbe {
  p::Thread* self;
  std::atomic<int> ran;
  std::atomic<int> sawItself;
};

void probeMain(void* raw) {
  auto* probe = static_cast<ThreadProbe*>(raw);
  probe->sawItself.store(p::isCurrentThread(*probe->self) ? 1 : 0);
  // The delay leaves ran at 0 for a while, so a joinThread that returned early would be caught.
  Sleep(50);
  probe->ran.store(1);
}

void checkThreads(Checker& c) {
  static p::Thread thread{};
  ThreadProbe probe{&thread, {0}, {0}};
  c.check(p::startThread(thread, probeMain, &probe), "startThread");
  c.check(!p::isCurrentThread(thread), "isCurrentThread is false on another thread");
  p::joinThread(thread);
  c.check(probe.ran.load() == 1 && probe.sawItself.load() == 1 && !thread.started,
          "joinThread waits for the end; the thread knew itself");
  p::joinThread(thread);  // nothing runs: returns at once
}

void checkEventsAndTime(Checker& c) {
  static p::Event event{};
  c.check(p::ensureEvent(event), "ensureEvent");
  ULONGLONG start = GetTickCount64();
  bool early = p::waitEvent(event, 100);
  ULONGLONG took = GetTickCount64() - start;
  // 80 rather than 100 allows for the coarse steps of GetTickCount64.
  c.check(!early && took >= 80 && took < 1000, "waitEvent on a clear event times out after its time", "%llu ms",
          took);
  p::setEvent(event);
  // The second wait, with no time to spare, would fail if the first had consumed the signal.
  c.check(p::waitEvent(event, 1000) && p::waitEvent(event, 0), "a set event stays set (manual reset)");
  p::resetEvent(event);
  c.check(!p::waitEvent(event, 0), "resetEvent clears it");

  // At scale 100 the 2000 engine ms should take about 20 real ms. The scale outlives this call, so
  // it is put back to 1 at the end.
  p::setTimeScale(100);
  std::uint64_t engineStart = p::nowMs();
  start = GetTickCount64();
  p::sleepMs(2000);
  took = GetTickCount64() - start;
  std::uint64_t engineTook = p::nowMs() - engineStart;
  c.check(took < 500 && engineTook >= 1900, "scaled time: 2000 engine ms pass in a fraction",
          "%llu real ms, %llu engine ms", took, static_cast<unsigned long long>(engineTook));

  // A port that is not open has no input: only the stop event or time end the wait.
  static p::SerialPort port{};
  start = GetTickCount64();
  // Needs the event clear, as resetEvent left it, or the wait would end as stopped. 3000 engine ms
  // are about 30 real ms.
  p::WaitResult r = p::waitForInput(port, &event, 3000);
  took = GetTickCount64() - start;
  c.check(r == p::WaitResult::timedOut && took < 500, "waitForInput without input times out in engine time",
          "%llu real ms", took);
  p::setEvent(event);
  c.check(p::waitForInput(port, &event, 3000) == p::WaitResult::stopped, "waitForInput ends on the stop event");
  p::setTimeScale(1);
}

}  // namespace

// Declared by hand, so the signature must be kept equal to the definition's or the link fails.
void runSerialPortTests(Checker& c, const char* dataPort, const char* controlPort);  // serial_port_tests.cpp

int main(int argc, char** argv) {
  Checker c;
  checkDeviceNames(c);
  checkFiles(c);
  checkThreads(c);
  checkEventsAndTime(c);
  // The serial tests need both ports; with any other argument count they are skipped and the exit
  // code rests on the remaining checks.
  if (argc == 3) runSerialPortTests(c, argv[1], argv[2]);
  std::printf("platform: %d passed, %d failed\n", c.passed(), c.failed());
  return c.failed() == 0 ? 0 : 1;
}
