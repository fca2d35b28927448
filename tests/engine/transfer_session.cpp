// The transfer settings, the start checks in their order, and the watchdog
// in scaled time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "platform/thread.h"
#include "support/library.h"
#include "support/pty_pair.h"
#include "transfer/watchdog.h"

namespace {

using quillon::test::feedback;
using quillon::test::openChannel;
using quillon::test::PtyPair;

// mkdtemp fills in the X's in place, so the pattern has to be a writable array. The caller removes
// the folder.
std::string makeFolder() {
  char path[] = "/tmp/quillon-session-XXXXXX";
  return mkdtemp(path);
}

// None of these files exists: adding only fills the list, and a missing file is reported by
// XferStart.
TEST(TransferSettings, SettersAndTheirRefusals) {
  EXPECT_EQ(XferSetParam(0, XferUpload, XferProtocolXmodem), 1);
  EXPECT_EQ(GetXferStatus(0), XferStatusReady);
  EXPECT_EQ(XferAddFile(0, "a.bin"), 1);
  EXPECT_EQ(XferAddFile(0, "b.bin"), 0);
  EXPECT_EQ(feedback(0), "All XModem protocols can only transfer one file once.");
  XferSetParam(0, XferUpload, XferProtocolYmodem);
  EXPECT_EQ(XferAddFile(0, "b.bin"), 1);
  // The change to YModem keeps a.bin on the list, so with b.bin it holds two, and the 28 passes
  // from 2 to 29 bring it to 30. The next add would be the 31st.
  for (int i = 2; i < 30; ++i) EXPECT_EQ(XferAddFile(0, "c.bin"), 1);
  EXPECT_EQ(XferAddFile(0, "one-too-many"), 0);
  EXPECT_EQ(feedback(0), "The upload list is full: at most 30 files can be sent at once.");
  EXPECT_EQ(XferClearAllFiles(0), 1);
  // The list was emptied first, or its being full could refuse the name before the length counts.
  // 99 characters are still accepted, 100 are not.
  EXPECT_EQ(XferAddFile(0, std::string(100, 'n').c_str()), 0);
  EXPECT_EQ(feedback(0), "The file name is too long (at most 99 characters).");
  EXPECT_EQ(XferAddFile(0, std::string(99, 'n').c_str()), 1);
  EXPECT_EQ(XferSetDstFile(0, std::string(100, 'd').c_str()), 0);
  EXPECT_EQ(XferSetWorkDir(0, std::string(100, 'w').c_str()), 0);
  EXPECT_EQ(feedback(0), "The folder name is too long (at most 99 characters).");
}

TEST(TransferSettings, OneTrailingSeparatorIsRemoved) {
  // A reference to the stored field itself, so it shows the result of each set below. "/data//"
  // keeps one of its two separators.
  auto& workDir = quillon::channelTable().channels[1].xferSettings.workDir;
  struct {
    const char* given;
    const char* stored;
  } cases[] = {{"/data/", "/data"}, {"/data//", "/data/"}, {"", ""}, {"/data", "/data"}};
  for (auto& c : cases) {
    EXPECT_EQ(XferSetWorkDir(1, c.given), 1);
    EXPECT_STREQ(workDir, c.stored) << c.given;
  }
}

TEST(XferStart, ChecksComeInTheirOrder) {
  PtyPair pty;
  std::string dir = makeFolder();
  std::ofstream(dir + "/present.bin") << "x";

  // Never given port settings: modemIndex is 0 from load, so a modem line.
  EXPECT_EQ(XferStart(2), 0);
  EXPECT_EQ(feedback(2), "Line is not connected yet.");
  EXPECT_EQ(GetXferStatus(2), XferStatusFailed);
  SetPortParam(2, pty.portName().c_str(), 115200, 8, 0, 0, 0, 0, 0);
  EXPECT_EQ(XferStart(2), 0);
  EXPECT_EQ(feedback(2), pty.portName() + " is not open yet.");
  ASSERT_EQ(OpenPort(2), 1);

  struct {
    const char* what;
    unsigned char direction, protocol;
    std::string folder;
    std::vector<std::string> files;
    std::string dst;
    std::string message;
  } cases[] = {
      {"download, no folder", 2, 5, "", {}, "", "The downloading folder is not specified."},
      {"upload, no folder", 1, 5, "", {}, "", "The uploading folder is not specified."},
      {"other direction, no folder", 3, 5, "", {}, "", "The folder () does not exist."},
      {"missing folder", 1, 5, dir + "/nope", {}, "", "The folder (" + dir + "/nope) does not exist."},
      {"second file missing", 1, 3, dir, {"present.bin", "absent.bin"}, "",
       "The file (" + dir + "/absent.bin) does not exist."},
      {"xmodem download without a name", 2, 1, dir, {}, "",
       "For all XModem protocols, the file name of the downloading side must be specified."},
  };
  for (auto& c : cases) {
    XferSetParam(2, c.direction, c.protocol);
    XferSetWorkDir(2, c.folder.c_str());
    XferClearAllFiles(2);
    for (auto& f : c.files) XferAddFile(2, f.c_str());
    XferSetDstFile(2, c.dst.c_str());
    EXPECT_EQ(XferStart(2), 0) << c.what;
    EXPECT_EQ(feedback(2), c.message) << c.what;
    EXPECT_EQ(GetXferStatus(2), XferStatusFailed) << c.what;
  }
  ClosePort(2);
  std::remove((dir + "/present.bin").c_str());
  rmdir(dir.c_str());
}

// With nothing to end, the stop succeeds and Ready stays. Stopping a running transfer gives Failed
// instead.
TEST(XferStop, WithoutATransferLeavesTheStatus) {
  XferSetParam(3, XferUpload, XferProtocolXmodem);
  EXPECT_EQ(XferStop(3), 1);
  EXPECT_EQ(GetXferStatus(3), XferStatusReady);
}

// The watchdog on its own, over a channel that claims to wait for its peer.
class Watchdog : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kScale = 100;  // a 2 s tick every 20 ms
  quillon::Channel& ch = quillon::channelTable().channels[5];

  void SetUp() override {
    quillon::platform::setTimeScale(kScale);
    ASSERT_TRUE(quillon::platform::ensureEvent(ch.xfer.stopEvent));
    quillon::platform::resetEvent(ch.xfer.stopEvent);
    ch.xfer.busy = 1;
  }
  void TearDown() override {
    ch.xfer.busy = 0;
    quillon::platform::setEvent(ch.xfer.stopEvent);
    quillon::platform::joinThread(ch.xfer.watchdogThread);
    quillon::platform::setTimeScale(1);
  }
  void start() {
    ASSERT_TRUE(quillon::platform::startThread(ch.xfer.watchdogThread, quillon::transfer::watchdogMain, &ch));
  }
};

// Engine seconds since t0 (a platform::nowMs reading).
double engineSecondsSince(std::uint64_t t0) { return (quillon::platform::nowMs() - t0) / 1000.0; }

// The flags' times are the ticks' sleeps added up: never early, but each
// wake-up of a loaded machine makes them later, so the upper bounds only
// catch a count that is plainly wrong.
TEST_F(Watchdog, SilentPeerGetsFiveRetriesThenTheGiveUpText) {
  quillon::platform::setTimeScale(50);  // 40 ms a tick
  ch.timeouts.waitingForPeer = 1;
  std::uint64_t t0 = quillon::platform::nowMs();
  start();
  std::vector<std::pair<std::string, double>> seen;
  auto hung = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.size() < 6 && std::chrono::steady_clock::now() < hung) {
    std::string text = feedback(5);
    if (!text.empty()) seen.emplace_back(text, engineSecondsSince(t0));
    if (ch.timeouts.timeoutFlag.load() && ch.timeouts.timeoutTick.load() / 10 < 6) ch.timeouts.timeoutFlag = 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(seen.size(), 6u);
  // The first tick comes as the watchdog starts, so flag n is 10n - 1 sleeps of 2 s in.
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(seen[n - 1].first, "No response and timeout, try again (" + std::to_string(n) + ") ...");
    EXPECT_GE(seen[n - 1].second, 20.0 * n - 2) << n;
    EXPECT_LT(seen[n - 1].second, 35.0 * n) << n;
  }
  EXPECT_EQ(seen[5].first, "Maximum timeouts reached, action terminated.");
  EXPECT_GE(seen[5].second, 118.0);
  EXPECT_LT(seen[5].second, 180.0);
  EXPECT_EQ(ch.timeouts.timeoutFlag.load(), 1);
}

TEST_F(Watchdog, AnswersEveryTenSecondsNeverTimeOut) {
  // 100 ms a tick: the answer, due at the fifth tick, may come up to four
  // ticks late on a loaded machine and still be in time.
  quillon::platform::setTimeScale(20);
  ch.timeouts.waitingForPeer = 1;
  std::uint64_t t0 = quillon::platform::nowMs();
  start();
  int answers = 0;
  while (engineSecondsSince(t0) < 70) {
    if (ch.timeouts.timeoutTick.load() >= 5) {
      ch.timeouts.timeoutTick = 0;  // the peer answered
      ++answers;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(feedback(5), "");
  EXPECT_EQ(ch.timeouts.timeoutFlag.load(), 0);
  EXPECT_GE(answers, 3) << "the silence spanned more than three flags' time";
}

TEST_F(Watchdog, CountsNothingWhileTheWorkerIsNotWaiting) {
  ch.timeouts.waitingForPeer = 0;
  start();
  // 150 * 1000 / 100 * 2 gives 3000 ms, which is 300 engine seconds, time enough for many
  // time-outs if the ticks were counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(150 * 1000 / kScale * 2));
  EXPECT_EQ(ch.timeouts.timeoutTick.load(), 0);
  EXPECT_EQ(feedback(5), "");
}

TEST_F(Watchdog, EndsAtOnceWhenTheTransferEnds) {
  // In real time, so that a watchdog that slept on to its next tick would
  // take two seconds to end.
  quillon::platform::setTimeScale(1);
  ch.timeouts.waitingForPeer = 1;
  start();
  ch.xfer.busy = 0;
  quillon::platform::setEvent(ch.xfer.stopEvent);
  auto t0 = std::chrono::steady_clock::now();
  quillon::platform::joinThread(ch.xfer.watchdogThread);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

}  // namespace

namespace {

// A running transfer to stop: an XModem upload waits silently for the
// receiver's start character, so the line shows whatever the stop sends.
class RunningTransfer : public ::testing::Test {
 protected:
  PtyPair pty;
  std::string dir = makeFolder();

  // At scale 50 a 20 s time-out takes 400 ms. The 300 bytes make three blocks of 128, the last one
  // holding 44 bytes of the file.
  void SetUp() override {
    quillon::platform::setTimeScale(50);
    std::ofstream(dir + "/f.bin") << std::string(300, 'f');
    ASSERT_EQ(openChannel(0, pty.portName()), "");
    XferSetParam(0, XferUpload, XferProtocolXmodemCrc);
    XferSetWorkDir(0, dir.c_str());
    XferAddFile(0, "f.bin");
  }
  // The port is closed first because a test may leave its transfer running, and that transfer
  // still uses f.bin and the time scale.
  void TearDown() override {
    ClosePort(0);
    quillon::platform::setTimeScale(1);
    std::remove((dir + "/f.bin").c_str());
    rmdir(dir.c_str());
  }
};

TEST_F(RunningTransfer, StopSendsNothingAndSilencesTheWatchdog) {
  ASSERT_EQ(XferStart(0), 1);
  EXPECT_EQ(GetXferStatus(0), XferStatusStarted);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(XferStop(0), 1);
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  // Takes away any text left by the stop, so the later check sees only what came after it. The
  // sleep that follows is 800 + 200 ms, or 50 engine seconds, past the flags due at 20 and 40.
  feedback(0);
  // Well past the first two flags in engine time: no message, no byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * 20000 / 50 + 200));
  EXPECT_EQ(feedback(0), "");
  EXPECT_TRUE(pty.drain(50).empty());
  // The stop also has to finish with the worker thread, not just change the status.
  EXPECT_FALSE(quillon::channelTable().channels[0].xfer.workerThread.started);
}

TEST_F(RunningTransfer, WhileItRunsTheSettersAndASecondStartAreRefused) {
  // The sender empties the feedback text as it begins to wait for the
  // receiver: the refusals' texts are looked at only after that.
  quillon::setFeedback(1, "not yet emptied");
  ASSERT_EQ(XferStart(0), 1);
  ASSERT_TRUE(quillon::test::waitUntil([] {
    char text[300];
    return quillon::channelTable().channels[0].feedback.copyOut(text) == 0;
  }));
  const std::string unfinished = "Current file-transfer session is not finished yet, you can not ";
  EXPECT_EQ(XferStart(0), 0);
  EXPECT_EQ(feedback(0), "You can't do file-transfer now since another file-transfer is underway.");
  EXPECT_EQ(GetXferStatus(0), XferStatusStarted);
  EXPECT_EQ(XferAddFile(0, "g"), 0);
  EXPECT_EQ(feedback(0), unfinished + "add new file now.");
  EXPECT_EQ(XferSetWorkDir(0, "/tmp"), 0);
  EXPECT_EQ(feedback(0), unfinished + "add new file now.");
  EXPECT_EQ(XferClearAllFiles(0), 0);
  EXPECT_EQ(feedback(0), unfinished + "clear file(s) now.");
  EXPECT_EQ(XferSetDstFile(0, "d"), 0);
  EXPECT_EQ(feedback(0), unfinished + "specify file name on the download side now.");
  EXPECT_EQ(ClosePort(0), 1);
  EXPECT_EQ(GetXferStatus(0), XferStatusReady);
  EXPECT_EQ(GetPortStatus(0), 0);
  EXPECT_TRUE(pty.drain(50).empty());
}

TEST_F(RunningTransfer, ReopeningAPortMarkedClosedStopsItsTransferFirst) {
  ASSERT_EQ(XferStart(0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // New settings mark the port closed while the transfer still runs over it.
  SetPortParam(0, pty.portName().c_str(), 115200, 8, 0, 0, 0, 0, 0);
  EXPECT_EQ(GetPortStatus(0), 0);
  ASSERT_EQ(OpenPort(0), 1) << feedback(0);
  // Failed shows that the old transfer was stopped, not left to run on over the reopened port.
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  EXPECT_FALSE(quillon::channelTable().channels[0].xfer.workerThread.started);
  EXPECT_TRUE(pty.drain(50).empty());
  // The reopened port works, and so does a new transfer on it.
  ASSERT_EQ(XferStart(0), 1) << feedback(0);
  pty.write("C", 1);
  // 133 bytes are one CRC block: three of header, 128 of data and two of CRC.
  EXPECT_EQ(pty.read(133).size(), 133u);
}

TEST_F(RunningTransfer, GivesUpAfterTheSixthFlagWithFiveCan) {
  std::uint64_t t0 = quillon::platform::nowMs();
  ASSERT_EQ(XferStart(0), 1);
  quillon::test::waitUntil([] { return GetXferStatus(0) != XferStatusStarted; }, std::chrono::seconds(30));
  double seconds = engineSecondsSince(t0);
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  // Never before the sixth flag; later only by a loaded machine's wake-ups.
  EXPECT_GE(seconds, 118);
  EXPECT_LT(seconds, 180);
  EXPECT_EQ(feedback(0), "Maximum timeouts reached, action terminated.");
  EXPECT_EQ(pty.drain(100), std::vector<std::uint8_t>(5, 0x18));
  // The transfer ended with its cancel request standing: a stop now sends it again.
  EXPECT_EQ(XferStop(0), 1);
  EXPECT_EQ(pty.drain(100), std::vector<std::uint8_t>(5, 0x18));
}

// The settings and the file list from SetUp have to survive a finished transfer, since each round
// calls only XferStart. The next round begins as soon as Complete is seen, without waiting for the
// worker thread.
TEST_F(RunningTransfer, ANewTransferStartsRightAfterOneEnds) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(XferStart(0), 1) << feedback(0);
    pty.write("C", 1);  // the receiver asks with 'C'
    std::vector<std::uint8_t> block = pty.read(133);
    ASSERT_EQ(block.size(), 133u) << "round " << round;
    EXPECT_EQ(block[0], 0x01);
    pty.write("\x06", 1);  // ACK the block
    // 300 bytes: three blocks, then EOT.
    for (int b = 1; b < 3; ++b) {
      ASSERT_EQ(pty.read(133).size(), 133u);
      pty.write("\x06", 1);
    }
    EXPECT_EQ(pty.read(1), std::vector<std::uint8_t>{0x04});
    pty.write("\x06", 1);
    auto t0 = std::chrono::steady_clock::now();
    // The status changes only after the engine has read the last ACK, so it is polled.
    while (GetXferStatus(0) != XferStatusComplete && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(GetXferStatus(0), XferStatusComplete) << feedback(0);
    // The count is the file's 300 bytes, not the 384 that three padded blocks carry.
    EXPECT_EQ(XferGetCurrBytes(0), 300);
  }
}

}  // namespace
