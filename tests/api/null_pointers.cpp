// A null pointer for every pointer argument of every export. A null text is
// the empty text: the same result, message and effect. A null out-argument,
// or a null buffer the export would fill or read from, makes it return 0
// with a message naming the argument, and nothing else changes; a null
// buffer with a size of 0 works as before.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "support/library.h"
#include "support/pty_pair.h"

namespace quillon::test {
namespace {

constexpr int kCh = 5;

// A modems file with one modem for the line provider, for this process.
class OneModem {
 public:
  explicit OneModem(const std::string& device) {
    std::ofstream(path_) << "Null Modem = " << device << "\n";
    setenv("QUILLON_MODEMS_FILE", path_.c_str(), 1);
  }
  ~OneModem() {
    unsetenv("QUILLON_MODEMS_FILE");
    std::remove(path_.c_str());
  }

 private:
  std::string path_ = "/tmp/quillon-null-modems-" + std::to_string(getpid());
};

int bindModem(int channel, unsigned short modem) { return SetPortParam(channel, "", 9600, 8, 0, 0, 0, 1, modem); }

// What a text export did: its result, both feedback texts, and the field.
struct Outcome {
  int result;
  std::string channelText;
  std::string generalText;
  std::string stored;
};

struct TextRow {
  const char* what;
  // Brings the channel to the state the row starts from.
  std::function<void()> prepare;
  std::function<int(const char*)> call;
  std::function<std::string()> stored;
};

Outcome run(const TextRow& row, const char* text) {
  row.prepare();
  feedback(kCh);
  feedback(-1);
  int result = row.call(text);
  std::string channelText = feedback(kCh);
  return {result, channelText, feedback(-1), row.stored()};
}

TEST(NullText, IsTheEmptyText) {
  Channel& ch = channelTable().channels[kCh];
  PtyPair pty;
  // A session with one modem, for MakeCall to get as far as the number.
  OneModem modem(pty.path());
  ASSERT_EQ(InitTAPI(), 1) << feedback(-1);
  ASSERT_EQ(GetModemCount(), 1);
  auto nothing = [] {};
  const TextRow rows[] = {
      {"SetPortParam, port name", nothing,
       [](const char* t) { return SetPortParam(kCh, t, 9600, 8, 0, 0, 0, 0, 0); },
       [&] { return std::string(ch.settings.portName); }},
      {"OpenPort after SetPortParam",
       [] { SetPortParam(kCh, "", 9600, 8, 0, 0, 0, 0, 0); },
       [](const char* t) {
         SetPortParam(kCh, t, 9600, 8, 0, 0, 0, 0, 0);
         return OpenPort(kCh);
       },
       [] { return std::to_string(GetPortStatus(kCh)); }},
      {"XferSetWorkDir", nothing, [](const char* t) { return XferSetWorkDir(kCh, t); },
       [&] { return std::string(ch.xferSettings.workDir); }},
      {"XferAddFile",
       [] {
         XferSetParam(kCh, XferUpload, XferProtocolYmodem);
         XferClearAllFiles(kCh);
       },
       [](const char* t) { return XferAddFile(kCh, t); },
       [&] { return std::to_string(ch.xferSettings.fileCount) + ":" + ch.xferSettings.fileList[0]; }},
      {"XferSetDstFile", nothing, [](const char* t) { return XferSetDstFile(kCh, t); },
       [&] { return std::string(ch.xferSettings.dstFileName); }},
      {"MakeCall, unbound channel", [] { SetPortParam(kCh, "", 9600, 8, 0, 0, 0, 0, 0); },
       [](const char* t) { return MakeCall(kCh, t); }, [&] { return std::to_string(GetLineStatus(kCh)); }},
      {"MakeCall, bound channel", [] { bindModem(kCh, 0); }, [](const char* t) { return MakeCall(kCh, t); },
       [&] { return std::to_string(GetLineStatus(kCh)); }},
  };
  for (const TextRow& row : rows) {
    Outcome empty = run(row, "");
    Outcome null = run(row, nullptr);
    EXPECT_EQ(null.result, empty.result) << row.what;
    EXPECT_EQ(null.channelText, empty.channelText) << row.what;
    EXPECT_EQ(null.generalText, empty.generalText) << row.what;
    EXPECT_EQ(null.stored, empty.stored) << row.what;
  }
  // The rows above get the messages the empty text has.
  SetPortParam(kCh, nullptr, 9600, 8, 0, 0, 0, 0, 0);
  EXPECT_EQ(OpenPort(kCh), 0);
  EXPECT_EQ(feedback(kCh), "Can not open port ");
  bindModem(kCh, 0);
  EXPECT_EQ(MakeCall(kCh, nullptr), 0);
  EXPECT_EQ(feedback(kCh), "Phone number is empty.");
  EXPECT_EQ(CloseTAPI(), 1);
}

// The export's call with one null pointer; the sentinel values of the other
// arguments show that nothing was written.
struct PointerRow {
  const char* exportName;
  const char* argument;
  int selector;  // where the message goes: the channel's text (kCh + 1) or the general one (-1)
  std::function<int(int* out, char* text)> call;
};

TEST(NullPointer, ReturnsZeroNamesTheArgumentAndChangesNothing) {
  PtyPair pty;
  ASSERT_EQ(openChannel(kCh, pty.portName()), "");
  const PointerRow rows[] = {
      {"SendData", "data", kCh + 1,
       [](int* out, char*) { return SendData(kCh, nullptr, 5, reinterpret_cast<unsigned*>(out)); }},
      {"SendData", "sent", kCh + 1, [](int*, char* text) { return SendData(kCh, text, 5, nullptr); }},
      {"ReceiveData", "buffer", kCh + 1,
       [](int* out, char*) { return ReceiveData(kCh, nullptr, 10, reinterpret_cast<unsigned*>(out)); }},
      {"ReceiveData", "received", kCh + 1, [](int*, char* text) { return ReceiveData(kCh, text, 10, nullptr); }},
      {"GetCommStatus", "modemStatus", kCh + 1, [](int*, char*) { return GetCommStatus(kCh, nullptr); }},
      {"GetFeedback", "buffer", -1, [](int* out, char*) { return GetFeedback(kCh, nullptr, out); }},
      {"GetFeedback", "length", -1, [](int*, char* text) { return GetFeedback(kCh, text, nullptr); }},
      {"GetFeedback", "buffer", -1, [](int* out, char*) { return GetFeedback(8, nullptr, out); }},
      {"GetModemName", "buffer", -1, [](int* out, char*) { return GetModemName(0, nullptr, out); }},
      {"GetModemName", "length", -1, [](int*, char* text) { return GetModemName(0, text, nullptr); }},
      {"GetModemPort", "buffer", -1, [](int* out, char*) { return GetModemPort(0, nullptr, out); }},
      {"GetModemPort", "length", -1, [](int*, char* text) { return GetModemPort(0, text, nullptr); }},
      {"XferGetCurrFileName", "buffer", kCh + 1,
       [](int* out, char*) { return XferGetCurrFileName(kCh, nullptr, out); }},
      {"XferGetCurrFileName", "length", kCh + 1,
       [](int*, char* text) { return XferGetCurrFileName(kCh, text, nullptr); }},
  };
  for (const PointerRow& row : rows) {
    SCOPED_TRACE(std::string(row.exportName) + ", " + row.argument);
    // Three bytes wait at the port and a message waits in the channel's
    // text: neither may go.
    pty.write("abc", 3);
    ASSERT_EQ(pty.drain(20).size(), 0u);
    for (int i = 0; i < 100 && GetInputDataCount(kCh) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(GetInputDataCount(kCh), 3);
    feedback(-1);
    setFeedback(kCh + 1, "waiting message");

    int out = 77;
    char text[300] = "untouched";
    EXPECT_EQ(row.call(&out, text), 0);
    EXPECT_EQ(out, 77);
    EXPECT_STREQ(text, "untouched");
    std::string message = std::string(row.exportName) + ": the argument " + row.argument + " is a null pointer.";
    if (row.selector == -1) {
      EXPECT_EQ(feedback(-1), message);
      EXPECT_EQ(feedback(kCh), "waiting message");
    } else {
      EXPECT_EQ(feedback(kCh), message);
      EXPECT_EQ(feedback(-1), "");
    }
    EXPECT_EQ(GetInputDataCount(kCh), 3) << "the waiting bytes were taken";
    EXPECT_EQ(pty.drain(20).size(), 0u) << "something was sent";
    char drop[8];
    unsigned got = 0;
    ReceiveData(kCh, drop, sizeof drop, &got);
    EXPECT_EQ(got, 3u);
  }
  ClosePort(kCh);
}

TEST(NullPointer, WithSizeZeroWorksAsBefore) {
  PtyPair pty;
  ASSERT_EQ(openChannel(kCh, pty.portName()), "");
  unsigned count = 77;
  EXPECT_EQ(SendData(kCh, nullptr, 0, &count), 1);
  EXPECT_EQ(count, 0u);
  count = 77;
  EXPECT_EQ(ReceiveData(kCh, nullptr, 0, &count), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(feedback(kCh), "");
  ClosePort(kCh);
}

TEST(NullPointer, AnInvalidChannelIsSaidFirst) {
  unsigned count = 77;
  EXPECT_EQ(SendData(8, nullptr, 5, nullptr), 0);
  EXPECT_EQ(ReceiveData(8, nullptr, 5, &count), 0);
  EXPECT_EQ(GetCommStatus(9, nullptr), 0);
  EXPECT_EQ(XferGetCurrFileName(-1, nullptr, nullptr), 0);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(feedback(-1), "Communication channel ID is not valid.");
}

}  // namespace
}  // namespace quillon::test
