// Raw bytes through a COM port whose other end is a pty master held by the
// Linux-side peer (pty_peer.py). Both sides follow the same script; a
// single byte from this side starts each of the peer's steps.
#include <cstring>

#include "wine_tests.h"

namespace wine_tests {
namespace {

constexpr int kChannel = 7;

struct Port {
  const Api& api;
  Checker& c;

  unsigned send(const void* data, unsigned length) {
    unsigned sent = 0xFFFFFFFF;
    api.SendData(kChannel, const_cast<void*>(data), length, &sent);
    return sent;
  }

  // Waits until at least n bytes are waiting (at most ms); the last count.
  int waitFor(int n, DWORD ms) {
    ULONGLONG deadline = GetTickCount64() + ms;
    int count = api.GetInputDataCount(kChannel);
    while (count < n && GetTickCount64() < deadline) {
      Sleep(5);
      count = api.GetInputDataCount(kChannel);
    }
    return count;
  }

  // Collects n bytes with as many reads as it takes (at most ms).
  unsigned collect(unsigned char* out, unsigned n, DWORD ms) {
    ULONGLONG deadline = GetTickCount64() + ms;
    unsigned got = 0;
    while (got < n && GetTickCount64() < deadline) {
      unsigned received = 0;
      api.ReceiveData(kChannel, out + got, n - got, &received);
      got += received;
      if (received == 0) Sleep(5);
    }
    return got;
  }
};

bool open(const Api& api, const char* portName, unsigned char flowControl) {
  api.SetPortParam(kChannel, portName, 115200, 8, 0, 0, flowControl, 0, 0);
  return api.OpenPort(kChannel) == 1;
}

void checkOpen(Port& p, const char* portName) {
  const Api& api = p.api;
  Checker& c = p.c;
  c.check(open(api, portName, 0), "OpenPort on the pty-backed port");
  char text[300];
  int length = -1;
  api.GetFeedback(kChannel, text, &length);
  c.check(length == 0, "a successful open leaves the feedback text empty", "\"%s\"", text);
  c.check(api.GetPortStatus(kChannel) == 1, "GetPortStatus 1 while open");
  int again = api.OpenPort(kChannel);
  api.GetFeedback(kChannel, text, &length);
  c.check(again == 0 && std::strcmp(text, "Connection was already up.") == 0 && api.GetPortStatus(kChannel) == 1,
          "a second OpenPort: 0, already up, still open", "%d, \"%s\"", again, text);
}

void checkNothingWaiting(Port& p) {
  unsigned char buffer[16];
  unsigned received = 0xFFFFFFFF;
  ULONGLONG start = GetTickCount64();
  int r = p.api.ReceiveData(kChannel, buffer, sizeof buffer, &received);
  ULONGLONG took = GetTickCount64() - start;
  p.c.check(r == 1 && received == 0 && took < 200, "ReceiveData with nothing waiting: 1 at once, 0 bytes",
            "%d, %u bytes, %llu ms", r, received, took);
  p.c.check(p.api.GetInputDataCount(kChannel) == 0, "GetInputDataCount 0 with nothing waiting");
}

void checkAllByteValues(Port& p) {
  unsigned char out[256];
  for (int i = 0; i < 256; ++i) out[i] = static_cast<unsigned char>(i);
  p.c.check(p.send(out, sizeof out) == 256, "SendData of all 256 byte values reports 256");
  // The peer checks them and answers with all 256 values backwards.
  unsigned char in[256] = {};
  unsigned got = p.collect(in, sizeof in, 5000);
  bool same = got == 256;
  for (int i = 0; same && i < 256; ++i) same = in[i] == 255 - i;
  p.c.check(same, "all 256 byte values arrive intact from the master", "%u bytes", got);
}

void checkPartialRead(Port& p) {
  p.send("C", 1);
  int waiting = p.waitFor(25, 5000);
  p.c.check(waiting == 25, "GetInputDataCount on channel 7 counts the 25 bytes", "%d", waiting);
  unsigned char in[25] = {};
  unsigned received = 0;
  p.api.ReceiveData(kChannel, in, 10, &received);
  int left = p.api.GetInputDataCount(kChannel);
  p.c.check(received == 10 && std::memcmp(in, "ABCDEFGHIJ", 10) == 0 && left == 15,
            "ReceiveData of at most 10 of 25 takes 10 and leaves 15", "%u taken, %d left", received, left);
  received = 0;
  p.api.ReceiveData(kChannel, in + 10, sizeof in, &received);
  p.c.check(received == 15 && std::memcmp(in + 10, "KLMNOPQRSTUVWXY", 15) == 0, "the other 15 follow in order",
            "%u", received);
}

// The peer holds back for a second, so the line fills and writes stay in
// progress past their bound. Each call takes what the line can hold within
// its bound and says how much; the caller hands over the rest again, and
// the peer gets every byte in order.
void checkStalledLine(Port& p) {
  static unsigned char stream[kStreamLength];
  for (unsigned i = 0; i < kStreamLength; ++i) stream[i] = streamByte(i);
  p.send("S", 1);
  ULONGLONG longest = 0;
  unsigned shortCalls = 0;
  bool overReported = false;
  char text[301] = "";
  for (unsigned done = 0; done < kStreamLength;) {
    unsigned n = kStreamLength - done < 3000 ? kStreamLength - done : 3000;
    ULONGLONG start = GetTickCount64();
    unsigned sent = p.send(stream + done, n);
    ULONGLONG took = GetTickCount64() - start;
    if (took > longest) longest = took;
    overReported = overReported || sent > n;
    if (sent < n && shortCalls++ == 0) {
      int length = 0;
      p.api.GetFeedback(kChannel, text, &length);
    }
    done += sent < n ? sent : n;
  }
  p.c.check(longest >= 300, "a write outlasts its bound while the peer holds back", "longest call %llu ms",
            longest);
  p.c.check(longest < 1500, "SendData stays bounded on a stalled line", "longest call %llu ms", longest);
  p.c.check(shortCalls > 0 && !overReported && std::strstr(text, "within 500 ms") != nullptr,
            "SendData on a stalled line reports the bytes it took and says why",
            "%u short calls, over-reported %d, \"%s\"", shortCalls, overReported, text);
  // The peer answers once it has read and checked the whole stream.
  unsigned char answer = 0;
  unsigned got = p.collect(&answer, 1, 10000);
  p.c.check(got == 1 && answer == 'D', "the peer read the whole stream", "%u bytes, 0x%02x", got, answer);
}

void checkControlLines(Port& p) {
  int status = -1;
  bool ok = p.api.EscapeCommFunc(kChannel, 8) == 1 && p.api.EscapeCommFunc(kChannel, 9) == 1 &&
            p.api.EscapeCommFunc(kChannel, 5) == 1 && p.api.GetCommStatus(kChannel, &status) == 1;
  p.c.check(ok && (status & ~0xF0) == 0, "EscapeCommFunc and GetCommStatus on an open port return 1",
            "status 0x%x", status);
}

void checkClose(Port& p) {
  const Api& api = p.api;
  int r = api.ClosePort(kChannel);
  p.c.check(r == 1 && api.GetPortStatus(kChannel) == 0 && api.GetXferStatus(kChannel) == 255 &&
                api.GetLineStatus(kChannel) == 65535,
            "ClosePort: 1, not open, status 255, line status 65535");
}

// With software flow control asked for, the flags stay as the driver reports
// them (off on a raw pty), so XON and XOFF are plain data both ways.
void checkFlowCharacters(Port& p, const char* portName) {
  p.c.check(open(p.api, portName, 1), "OpenPort with flow control 1");
  const unsigned char out[4] = {0x11, 0x13, 0x11, 0x13};
  p.send(out, sizeof out);
  unsigned char in[4] = {};
  unsigned got = p.collect(in, sizeof in, 5000);
  const unsigned char expected[4] = {0x13, 0x11, 0x13, 0x11};
  p.c.check(got == 4 && std::memcmp(in, expected, 4) == 0, "XON and XOFF pass as data under flow control 1",
            "%u bytes", got);
  checkClose(p);
  p.c.check(open(p.api, portName, 2), "OpenPort with flow control 2");
  checkClose(p);
}

}  // namespace

void runPortTests(Checker& c, const Api& api, const char* portName) {
  Port p{api, c};
  checkOpen(p, portName);
  checkNothingWaiting(p);
  checkAllByteValues(p);
  checkPartialRead(p);
  checkStalledLine(p);
  checkControlLines(p);
  checkClose(p);
  checkFlowCharacters(p, portName);
}

}  // namespace wine_tests
