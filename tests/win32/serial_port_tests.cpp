// The Win32 serial port layer on a COM port whose far end line_peer.py
// drives; a second COM port carries the peer's commands (hold, release,
// send, expect, close). Waits for input are reads that end when the bytes
// asked for are there, by their time, or by the stop event, and keep what
// came; writes a held line does not take wait, in order, without holding up
// reads, and go on after the thread that made them ends; a line that goes
// away ends a wait at once.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "check.h"
#include "platform/serial_port.h"
#include "platform/thread.h"

namespace p = quillon::platform;
using wine_tests::Checker;

namespace {

unsigned char patternByte(unsigned i, unsigned seed) { return static_cast<unsigned char>(i * 31 + (i >> 8) + seed * 7); }

bool isPattern(const unsigned char* data, unsigned n, unsigned seed, unsigned start = 0) {
  for (unsigned i = 0; i < n; ++i) {
    if (data[i] != patternByte(start + i, seed)) return false;
  }
  return true;
}

ULONGLONG since(ULONGLONG start) { return GetTickCount64() - start; }

// The peer's command line: one command out, one answer back.
class Control {
 public:
  explicit Control(const char* name) {
    std::string path = std::string("\\\\.\\") + name;
    handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    COMMTIMEOUTS t{0, 0, 15000, 0, 0};
    if (handle_ != INVALID_HANDLE_VALUE) SetCommTimeouts(handle_, &t);
  }
  ~Control() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool open() const { return handle_ != INVALID_HANDLE_VALUE; }

  void send(const std::string& command) {
    std::string line = command + "\n";
    DWORD n = 0;
    WriteFile(handle_, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  }

  std::string say(const std::string& command) {
    send(command);
    DWORD n = 0;
    std::string answer;
    char ch = 0;
    while (ReadFile(handle_, &ch, 1, &n, nullptr) && n == 1 && ch != '\n') answer += ch;
    return answer;
  }

 private:
  HANDLE handle_;
};

struct Fixture {
  Checker& c;
  Control& peer;
  p::SerialPort& port;
  p::Event& stop;
  unsigned char buffer[4096];

  // Reads what waits, as the engine's readers do (60 bytes at most a call),
  // until n bytes or ms pass.
  unsigned collect(unsigned n, DWORD ms) {
    ULONGLONG start = GetTickCount64();
    unsigned got = 0;
    while (got < n && since(start) < ms) {
      got += p::readWaiting(port, buffer + got, n - got < 60 ? n - got : 60);
      if (got < n && p::inputCount(port) == 0) p::waitForInput(port, &stop, 50, n - got);
    }
    return got;
  }

  // The peer's answer, checked.
  bool tell(const std::string& command, const char* what) {
    std::string answer = peer.say(command);
    return c.check(answer.rfind("ok", 0) == 0, what, "\"%s\" answered \"%s\"", command.c_str(), answer.c_str());
  }
};

DWORD WINAPI setLater(LPVOID raw) {
  Sleep(200);
  p::setEvent(*static_cast<p::Event*>(raw));
  return 0;
}

struct WaitCase {
  const char* name;
  const char* command;  // to the peer
  DWORD settleMs;       // before the wait
  bool stopAt200;       // the stop event is set 200 ms into the wait
  std::uint32_t ms;
  std::uint32_t atLeast;
  p::WaitResult expected;
  ULONGLONG fromMs, toMs;  // how long the wait takes
  unsigned bytes;          // waiting after it, the peer's pattern
  unsigned seed;
};

// Each wait ends by its count, its time, the stop event or a byte, and the
// bytes a wait's read took come first, in order. how names the reads.
void checkWaits(Fixture& f, const char* how) {
  constexpr WaitCase kCases[] = {
      {"a wait for 100 bytes sleeps through the first 30 and ends once all 100 are there", "chunks 30,70 300 1", 0,
       false, 5000, 100, p::WaitResult::input, 250, 2500, 100, 1},
      {"a wait for 100 bytes that runs out ends at its time and keeps the 30 that came", "send 30 2", 0, false, 400,
       100, p::WaitResult::timedOut, 350, 2000, 30, 2},
      {"the stop event ends a wait at once and the bytes that came stay", "send 20 3", 100, true, 5000, 100,
       p::WaitResult::stopped, 150, 1500, 20, 3},
      {"a byte ends a wait long before its time", "send 1 4 100", 0, false, 5000, 1, p::WaitResult::input, 0, 2000, 1,
       4},
      {"a wait for 5 bytes arriving as 3 and 4 ends once both pieces are there", "chunks 3,4 200 8", 0, false, 5000,
       5, p::WaitResult::input, 150, 2500, 7, 8},
      {"a burst ends a wait for any byte, and all of it is read in order", "send 40 5 100", 0, false, 5000, 1,
       p::WaitResult::input, 0, 2000, 40, 5},
      {"a wait for any byte on a silent line ends at its time", "send 0 6", 0, false, 300, 1, p::WaitResult::timedOut,
       250, 2000, 0, 6},
      {"the stop event ends a wait for any byte at once", "send 0 7", 0, true, 5000, 1, p::WaitResult::stopped, 150,
       1500, 0, 7},
  };
  for (const WaitCase& k : kCases) {
    f.tell(k.command, (std::string("the peer: ") + k.command).c_str());
    Sleep(k.settleMs);
    HANDLE setter = k.stopAt200 ? CreateThread(nullptr, 0, setLater, &f.stop, 0, nullptr) : nullptr;
    ULONGLONG start = GetTickCount64();
    p::WaitResult r = p::waitForInput(f.port, &f.stop, k.ms, k.atLeast);
    ULONGLONG took = since(start);
    if (setter != nullptr) {
      WaitForSingleObject(setter, INFINITE);
      CloseHandle(setter);
      p::resetEvent(f.stop);
    }
    int waiting = p::inputCount(f.port);
    std::string name = std::string(how) + ": " + k.name;
    f.c.check(r == k.expected && took >= k.fromMs && took < k.toMs && waiting == static_cast<int>(k.bytes),
              name.c_str(), "result %d after %llu ms, %d waiting", static_cast<int>(r), took, waiting);
    if (k.bytes == 0) continue;
    unsigned got = f.collect(k.bytes, 2000);
    f.c.check(got == k.bytes && isPattern(f.buffer, got, k.seed) && p::inputCount(f.port) == 0,
              (name + ": the bytes are read in order").c_str(), "%u of %u bytes", got, k.bytes);
  }
}

// Hands over the pattern until the port takes no more; the count taken.
unsigned fillHeldLine(p::SerialPort& port, unsigned seed, unsigned limit) {
  static unsigned char chunk[4096];
  unsigned taken = 0;
  while (taken < limit) {
    unsigned n = limit - taken < sizeof chunk ? limit - taken : sizeof chunk;
    for (unsigned i = 0; i < n; ++i) chunk[i] = patternByte(taken + i, seed);
    unsigned got = p::writeSome(port, chunk, n);
    taken += got;
    if (got < n && p::waitForRoom(port, nullptr, 300) != p::WaitResult::room) break;
  }
  return taken;
}

void checkReadsPassHeldWrite(Fixture& f) {
  f.tell("hold", "the peer stops reading");
  unsigned taken = fillHeldLine(f.port, 5, 400000);
  f.c.check(taken < 400000 && !p::lineGone(f.port), "a held line takes some bytes and then no more",
            "%u taken", taken);
  f.tell("send 50 6", "the peer sends 50 bytes while it holds");
  ULONGLONG start = GetTickCount64();
  p::WaitResult r = p::waitForInput(f.port, &f.stop, 3000, 50);
  unsigned got = p::readWaiting(f.port, f.buffer, sizeof f.buffer);
  ULONGLONG took = since(start);
  f.c.check(r == p::WaitResult::input && got == 50 && isPattern(f.buffer, 50, 6) && took < 1000,
            "bytes arriving while a write waits for the held line are read at once",
            "result %d, %u bytes after %llu ms", static_cast<int>(r), got, took);
  f.tell("release", "the peer reads again");
  p::finishWrites(f.port, 3000);
  f.tell("expect " + std::to_string(taken) + " 5", "every byte the held line took arrives, in order");
  f.tell("reset", "the peer forgets them");
}

struct Writer {
  p::SerialPort* port;
  unsigned taken;
};

DWORD WINAPI writeAndEnd(LPVOID raw) {
  auto* w = static_cast<Writer*>(raw);
  w->taken = fillHeldLine(*w->port, 7, 400000);
  return 0;
}

// Windows cancels the I/O a thread has pending when it ends; the port must
// carry on from where the write stopped and not take it for a line gone.
void checkWriteOutlivesThread(Fixture& f) {
  f.tell("hold", "the peer stops reading");
  Writer w{&f.port, 0};
  HANDLE writer = CreateThread(nullptr, 0, writeAndEnd, &w, 0, nullptr);
  WaitForSingleObject(writer, INFINITE);
  CloseHandle(writer);
  Sleep(100);
  f.c.check(w.taken > 0 && w.taken < 400000, "a thread hands over bytes the held line cannot take, then ends",
            "%u taken", w.taken);
  f.tell("release", "the peer reads again");
  p::finishWrites(f.port, 3000);
  f.c.check(!p::lineGone(f.port), "the write its thread's end cancelled is not a line gone");
  f.tell("expect " + std::to_string(w.taken) + " 7", "every byte that thread handed over arrives, in order");
  f.tell("reset", "the peer forgets them");
}

void checkDiscardUnsent(Fixture& f) {
  f.tell("hold", "the peer stops reading");
  unsigned taken = fillHeldLine(f.port, 8, 400000);
  p::discardUnsent(f.port);
  const unsigned char mark[4] = {0xC0, 0xFF, 0xEE, 0x01};
  unsigned marked = p::writeSome(f.port, mark, sizeof mark);
  f.tell("release", "the peer reads again");
  p::finishWrites(f.port, 3000);
  std::string answer = f.peer.say("tail " + std::to_string(taken) + " 8 c0ffee01");
  f.c.check(marked == 4 && answer.rfind("ok", 0) == 0,
            "discardUnsent drops what the held line had not taken: the next bytes follow a shorter start",
            "%u of the mark taken, \"%s\" (of %u handed over)", marked, answer.c_str(), taken);
  f.tell("reset", "the peer forgets them");
}

void checkLineGone(Fixture& f) {
  f.tell("close", "the peer closes the line");
  ULONGLONG start = GetTickCount64();
  p::WaitResult r = p::waitForInput(f.port, &f.stop, 5000);
  ULONGLONG took = since(start);
  f.c.check(r == p::WaitResult::gone && took < 1000 && p::lineGone(f.port),
            "a line that goes away ends a wait at once as gone", "result %d after %llu ms", static_cast<int>(r),
            took);
  const unsigned char byte = 0x55;
  f.c.check(p::writeSome(f.port, &byte, 1) == 0 && p::inputCount(f.port) == 0 &&
                p::waitForRoom(f.port, &f.stop, 1000) == p::WaitResult::gone,
            "on a line gone nothing is taken and a wait for room says gone");
}

}  // namespace

void runSerialPortTests(Checker& c, const char* dataPort, const char* controlPort) {
  Control peer(controlPort);
  if (!c.check(peer.open(), "the peer's control port opens", "error %lu", GetLastError())) return;
  static p::SerialPort port{};
  static p::Event stop{};
  char path[64];
  p::buildDevicePath(path, sizeof path, dataPort);
  p::LineSettings settings{115200, 8, 0, 0, 0};
  bool opened = p::openDevice(port, path) && p::setTimeouts(port) && p::configure(port, settings);
  p::setQueueSizes(port);
  opened = opened && p::setEventMask(port) && p::ensureIoEvent(port) && p::ensureEvent(stop);
  if (!c.check(opened, "the data port opens through the port layer", "error %lu", GetLastError())) return;
  Fixture f{c, peer, port, stop, {}};
  // Under Wine a wait for any byte takes all that came with it in one read;
  // the same waits then as on Windows, a read of the count.
  f.c.check(port.readsFirstBytes, "under Wine a wait for any byte reads the first bytes that come");
  checkWaits(f, "Wine's first-bytes reads");
  port.readsFirstBytes = false;
  checkWaits(f, "the count reads (as on Windows)");
  port.readsFirstBytes = true;
  checkReadsPassHeldWrite(f);
  checkWriteOutlivesThread(f);
  checkDiscardUnsent(f);
  checkLineGone(f);
  p::closePort(port);
  peer.send("quit");
}
