// The module's exports, the channel-ID check and the feedback texts, as an
// application that loads the library sees them.
#include <cstdio>
#include <cstring>

#include "check.h"
#include "library.h"
#include "wine_tests.h"

namespace wine_tests {
namespace {

// An array rather than a pointer, so that sizeof counts the text: 39 bytes with the terminator,
// and sizeof minus 1 gives the 38 characters expected as the feedback length.
constexpr const char kInvalidId[] = "Communication channel ID is not valid.";

#if defined(__i386__)
// Calls a one-argument export and measures what it leaves on the stack: a
// standard-call function removes its own argument, so nothing is left. Only
// the 32-bit module has a convention to get wrong: x64 has one, where the
// caller owns the stack.
int stackLeftAfterCall(ChannelFn fn, int argument) {
  // The stack pointer is saved in esi before the push and compared after the call. If the callee
  // removes its argument the difference is 0; if it leaves the argument there, 4. Adding the
  // difference back restores esp either way, so a wrong convention is reported instead of
  // upsetting this function's own frame. The early clobber on left keeps fn and argument out of
  // esi, which is overwritten before they are read.
  int left;
  int result;
  asm volatile(
      "movl %%esp, %%esi\n\t"
      "pushl %[arg]\n\t"
      "call *%[fn]\n\t"
      "subl %%esp, %%esi\n\t"
      "addl %%esi, %%esp\n\t"
      : "=a"(result), "=&S"(left)
      : [arg] "r"(argument), [fn] "r"(fn)
      : "ecx", "edx", "memory", "cc");
  (void)result;
  return left;
}
#endif

struct Feedback {
  char text[300];
  int length;
};

// Reading a text also empties it, so each take consumes what earlier calls left, and a second take
// shows only newer messages. The length starts at -1 to tell an export that never wrote it from
// one that reported an empty text.
Feedback takeFeedback(const Api& api, int channel) {
  Feedback f{};
  f.length = -1;
  api.GetFeedback(channel, f.text, &f.length);
  return f;
}

void checkExports(Checker& c, HMODULE m) {
  for (const Export& e : kExports) {
    FARPROC byNumber = byOrdinal(m, e.ordinal);
    FARPROC byName = GetProcAddress(m, e.name);
    // The null test matters: an export missing both by number and by name would otherwise compare
    // equal and pass.
    c.check(byNumber != nullptr && byNumber == byName, e.name, "ordinal %d gives %p, the name %p", e.ordinal,
            reinterpret_cast<void*>(byNumber), reinterpret_cast<void*>(byName));
  }
  c.check(byOrdinal(m, 31) == nullptr, "no export past ordinal 30");
  // A standard-call name may carry the byte count of its arguments: nine of 4 bytes each make 36.
  c.check(GetProcAddress(m, "SetPortParam@36") == nullptr && GetProcAddress(m, "_SetPortParam@36") == nullptr,
          "no decorated names exported");
}

#if defined(__i386__)
void checkCallingConvention(Checker& c, const Api& api) {
  c.check(stackLeftAfterCall(api.GetPortStatus, 8) == 0, "GetPortStatus removes its argument (stdcall)");
  c.check(stackLeftAfterCall(api.GetXferStatus, 0) == 0, "GetXferStatus removes its argument (stdcall)");
}
#endif

// Has to run before checkMissingPort, whose ClosePort moves channel 0's transfer status from 0 to
// 255.
void checkLoadState(Checker& c, const Api& api) {
  c.check(api.GetXferStatus(0) == 0, "GetXferStatus of channel 0 is 0 at load");
  Feedback f = takeFeedback(api, 0);
  c.check(f.length == 0 && f.text[0] == '\0', "channel 0 feedback is empty at load", "length %d", f.length);
}

void checkInvalidIds(Checker& c, const Api& api) {
  struct Case {
    int id;
    const char* name;
  };
  // 8 is the first value past the valid 0..7; -1 and 65535 have the same low 16 bits.
  constexpr Case kInvalid[] = {{8, "channel 8"}, {-1, "channel -1"}, {65535, "channel 65535"}};
  for (const Case& k : kInvalid) {
    char name[100];
    std::snprintf(name, sizeof name, "%s: GetPortStatus 2, GetXferStatus 10, GetLineStatus 10", k.name);
    int port = api.GetPortStatus(k.id);
    int xfer = api.GetXferStatus(k.id);
    int line = api.GetLineStatus(k.id);
    c.check(port == 2 && xfer == 10 && line == 10, name, "got %d, %d, %d", port, xfer, line);

    std::snprintf(name, sizeof name, "%s: message in the general text", k.name);
    // Three calls have failed by now, yet one copy of the message is expected: messages must not
    // pile up. The take empties the text for the next case.
    Feedback general = takeFeedback(api, -1);
    c.check(general.length == static_cast<int>(sizeof kInvalidId - 1) && std::strcmp(general.text, kInvalidId) == 0,
            name, "\"%s\" (%d)", general.text, general.length);
  }

  // The marker value would reveal any write to the count, even a 0.
  unsigned sent = 0xDEADBEEF;
  unsigned char data[4] = {1, 2, 3, 4};
  int r = api.SendData(8, data, sizeof data, &sent);
  c.check(r == 0 && sent == 0xDEADBEEF, "SendData on channel 8 returns 0, sent untouched", "%d, %08x", r, sent);
  unsigned received = 0xDEADBEEF;
  r = api.ReceiveData(8, data, sizeof data, &received);
  c.check(r == 0 && received == 0xDEADBEEF, "ReceiveData on channel 8 returns 0, received untouched", "%d, %08x",
          r, received);

  // Any other value than 0..7 reads the general text, which the take emptied.
  Feedback again = takeFeedback(api, 1000);
  c.check(std::strcmp(again.text, kInvalidId) == 0, "GetFeedback of 1000 reads the general text", "\"%s\"",
          again.text);
  // Also shows that reading through ID 8 does not itself record an invalid-ID message.
  Feedback empty = takeFeedback(api, 8);
  c.check(empty.length == 0 && empty.text[0] == '\0', "GetFeedback empties the general text", "\"%s\"",
          empty.text);
  // Ends as the highest channel that had a text, or -1 if none had. The takes leave all eight
  // texts empty for the checks that follow.
  int touched = -1;
  for (int ch = 0; ch < 8; ++ch) {
    if (takeFeedback(api, ch).length != 0) touched = ch;
  }
  c.check(touched < 0, "invalid IDs leave the channel texts alone", "channel %d has a text", touched);
}

void checkMissingPort(Checker& c, const Api& api) {
  // 65536 names channel 0: only the low 16 bits count.
  int r = api.SetPortParam(65536, "COM99", 9600, 8, 0, 0, 0, 0, 0);
  c.check(r == 1, "SetPortParam through 65536 stores for channel 0");
  r = api.OpenPort(0);
  Feedback own = takeFeedback(api, 0);
  // 23 is the length of the whole message, port name included.
  c.check(r == 0 && std::strcmp(own.text, "Can not open port COM99") == 0 && own.length == 23,
          "OpenPort on COM99 fails with its message", "%d, \"%s\"", r, own.text);
  c.check(api.GetPortStatus(0) == 0, "GetPortStatus stays 0 after the failed open");
  Feedback general = takeFeedback(api, -1);
  Feedback other = takeFeedback(api, 1);
  c.check(general.length == 0 && other.length == 0, "the message lands in channel 0's text only",
          "general \"%s\", channel 1 \"%s\"", general.text, other.text);

  // The eighth argument is 1 here, where the accepted call above passed 0; the call is refused
  // with 0 and a modem message.
  r = api.SetPortParam(3, "COM1", 9600, 8, 0, 0, 0, 1, 0);
  Feedback third = takeFeedback(api, 3);
  Feedback zero = takeFeedback(api, 0);
  c.check(r == 0 && std::strcmp(third.text, "Modem selection is not valid.") == 0 && zero.length == 0,
          "a message about channel 3 lands in channel 3's text", "%d, \"%s\", channel 0 \"%s\"", r, third.text,
          zero.text);

  // The open of channel 0 failed earlier, so there is no port to close, yet the call still reports
  // 1 and changes the transfer status.
  c.check(api.ClosePort(0) == 1 && api.GetXferStatus(0) == 255, "ClosePort of a channel never opened: 1, status 255");
  int modem = -7;
  c.check(api.EscapeCommFunc(2, 5) == 1 && api.GetCommStatus(2, &modem) == 1,
          "EscapeCommFunc and GetCommStatus on a closed port return 1");
  c.check(api.GetInputDataCount(2) == 0, "GetInputDataCount of a closed port is 0");
}

}  // namespace

// The order counts: the load-state check needs channel 0 untouched, and the missing-port check
// relies on texts already emptied.
void runApiTests(Checker& c, HMODULE module, const Api& api) {
  checkExports(c, module);
#if defined(__i386__)
  checkCallingConvention(c, api);
#endif
  checkLoadState(c, api);
  checkInvalidIds(c, api);
  checkMissingPort(c, api);
}

}  // namespace wine_tests
