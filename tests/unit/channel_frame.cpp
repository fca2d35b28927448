// The channel-ID check, the feedback texts and the state at load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "support/library.h"

namespace {

using quillon::test::feedback;
// Calls the exported channel functions as a client would and checks what they return and which
// feedback text they leave behind. A channel has a text of its own, and calls with an ID outside 0
// to 7 share one general text; reading a text empties it, so the order of reads is part of each
// check. The tests share the process-wide channel table, and the load-state cases hold only for
// channels no earlier call has touched.
constexpr const char* kInvalid = "Communication channel ID is not valid.";

TEST(ChannelCheck, EveryPerChannelExportRefusesAnInvalidId) {
  // These starting values mark the output arguments: a refused call must return before it writes
  // through a pointer, so each is compared with its old value afterwards.
  char buffer[300] = "untouched";
  int length = 1234;
  unsigned sent = 77;
  unsigned received = 88;
  int status = 99;
  struct {
    const char* name;
    int result;
    int expected;
  } cases[] = {
      {"SetPortParam", SetPortParam(8, "COM1", 9600, 8, 0, 0, 0, 0, 0), 0},
      {"OpenPort", OpenPort(8), 0},
      {"ClosePort", ClosePort(8), 0},
      {"GetInputDataCount", GetInputDataCount(8), 0},
      {"SendData", SendData(8, "x", 1, &sent), 0},
      {"ReceiveData", ReceiveData(8, buffer, 10, &received), 0},
      {"GetPortStatus", GetPortStatus(8), 2},
      {"GetXferStatus", GetXferStatus(8), 10},
      {"GetLineStatus", GetLineStatus(8), 10},
      {"XferStart", XferStart(8), 0},
      {"XferSetParam", XferSetParam(8, XferUpload, XferProtocolXmodem), 0},
      {"XferStop", XferStop(8), 0},
      {"MakeCall", MakeCall(8, "123"), 0},
      {"WaitForCall", WaitForCall(8), 0},
      {"DropCall", DropCall(8), 0},
      {"XferSetWorkDir", XferSetWorkDir(8, "/tmp"), 0},
      {"XferClearAllFiles", XferClearAllFiles(8), 0},
      {"XferAddFile", XferAddFile(8, "a"), 0},
      {"XferSetDstFile", XferSetDstFile(8, "a"), 0},
      {"XferGetCurrFileSize", XferGetCurrFileSize(8), 0},
      {"XferGetCurrBytes", XferGetCurrBytes(8), 0},
      {"XferGetCurrFileName", XferGetCurrFileName(8, buffer, &length), 0},
      {"EscapeCommFunc", EscapeCommFunc(8, 5), 0},
      {"GetCommStatus", GetCommStatus(8, &status), 0},
  };
  // The calls already ran, in order, while the array was being filled; this loop only compares.
  // Most exports refuse with 0, but the status getters have codes of their own, because 0 is a
  // normal answer from them.
  for (auto& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.name;
  }
  EXPECT_EQ(sent, 77u);
  EXPECT_EQ(received, 88u);
  EXPECT_EQ(status, 99);
  EXPECT_EQ(length, 1234);
  EXPECT_STREQ(buffer, "untouched");
  // Many refusals came before this read, yet the text is a single message: a new message replaces
  // the old one and is not appended.
  EXPECT_EQ(feedback(8), kInvalid);
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(feedback(ch), "") << "channel " << ch;
}

TEST(ChannelCheck, OnlyTheLow16BitsCount) {
  // 65536 is 0x10000, so its low 16 bits are 0 and the call sets up channel 0. 65535 and -1 both
  // leave 0xFFFF, which is no channel.
  EXPECT_EQ(SetPortParam(65536, "X1", 9600, 8, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(XferStart(65536), 0);
  EXPECT_EQ(feedback(0), "X1 is not open yet.");
  EXPECT_EQ(GetXferStatus(65535), XferStatusBadChannel);
  EXPECT_EQ(feedback(-1), kInvalid);
  EXPECT_EQ(GetXferStatus(-65536), XferStatusFailed);  // low 16 bits 0: channel 0 after the refused start
}

TEST(Feedback, GeneralTextFromAnyOtherIdAndEmptiedAfterReading) {
  // The refused call is made with ID 9 and read back through -1, then 8, which shows that invalid
  // IDs share one text.
  OpenPort(9);
  char buffer[300];
  int length = -1;
  EXPECT_EQ(GetFeedback(-1, buffer, &length), 1);
  EXPECT_STREQ(buffer, kInvalid);
  EXPECT_EQ(length, static_cast<int>(std::strlen(kInvalid)));
  EXPECT_EQ(GetFeedback(8, buffer, &length), 1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(length, 0);
}

TEST(Feedback, AMessageAboutOneChannelStaysInItsText) {
  SetPortParam(3, "nope9", 9600, 8, 0, 0, 0, 0, 0);
  OpenPort(3);
  for (int ch = 0; ch < 8; ++ch) {
    if (ch != 3) {
      EXPECT_EQ(feedback(ch), "") << "channel " << ch;
    }
  }
  // The failed open names its port in channel 3's text only. That text is read last, since reading
  // it would empty it.
  EXPECT_EQ(feedback(8), "");
  EXPECT_EQ(feedback(3), "Can not open port nope9");
}

TEST(Feedback, SetAndTakeNeverTear) {
  // Two alternating messages of different lengths: every read is one of
  // them whole, or empty.
  auto& text = quillon::channelTable().channels[2].feedback;
  std::string a(250, 'a');
  std::string b(40, 'b');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Odd rounds store the long text and even ones the short, so a torn read would show as a mix
    // or a wrong length.
    for (int i = 0; i < 200000; ++i) text.set(i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  while (!done) {
    std::string got = feedback(2);
    ASSERT_TRUE(got.empty() || got == a || got == b) << got.size();
    ++reads;
  }
  writer.join();
  // Without at least one read the loop would have proved nothing.
  EXPECT_GT(reads, 0);
}

TEST(LoadState, EveryGetterAnswersItsZero) {
  char buffer[300] = "x";
  int length = -1;
  for (int ch = 0; ch < 8; ++ch) {
    EXPECT_EQ(GetPortStatus(ch), 0);
    EXPECT_EQ(GetXferStatus(ch), XferStatusNone);
    EXPECT_EQ(GetLineStatus(ch), 0);
    EXPECT_EQ(GetInputDataCount(ch), 0);
    EXPECT_EQ(XferGetCurrFileSize(ch), 0);
    EXPECT_EQ(XferGetCurrBytes(ch), 0);
    // An empty name still counts as success: 1 with length 0, where an invalid channel gives 0.
    EXPECT_EQ(XferGetCurrFileName(ch, buffer, &length), 1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(feedback(ch), "");
    EXPECT_EQ(quillon::channelTable().channels[ch].line.modemIndex.load(), 0);
  }
  EXPECT_EQ(GetModemCount(), 0);
}

// Closing is not a no-op here: the transfer status goes from none to ready and the line status
// from 0 to 65535, although no port was ever open.
TEST(LoadState, NeverOpenedChannelClosesFineAndIsReady) {
  EXPECT_EQ(ClosePort(4), 1);
  EXPECT_EQ(GetXferStatus(4), XferStatusReady);
  EXPECT_EQ(GetLineStatus(4), 65535);
}

}  // namespace
