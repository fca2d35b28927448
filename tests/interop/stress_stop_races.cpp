// Stops that race the library's own ends: XferStop around the moment the
// watchdog gives up on a silent peer (both threads then end the transfer at
// once), and ClosePort on all eight channels at once from eight threads.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/pty_pair.h"
#include "interop/stress_common.h"

namespace quillon::test::stress {
namespace {

// One protocol in one direction: upload makes the tested channel the sender, otherwise it
// receives. The other end is a pty that never answers, so both directions end in the give-up.
struct RaceCase {
  ProtocolInfo protocol;
  bool upload;
};
std::string caseName(const RaceCase& c) { return std::string(c.protocol.name) + (c.upload ? "Sender" : "Receiver"); }
// GoogleTest finds this by argument-dependent lookup and prints the name in a failure instead of
// the raw bytes of the struct.
void PrintTo(const RaceCase& c, std::ostream* os) { *os << caseName(c); }

std::vector<RaceCase> allCases() {
  std::vector<RaceCase> cases;
  for (const ProtocolInfo& p : kProtocols) {
    cases.push_back({p, true});
    cases.push_back({p, false});
  }
  return cases;
}

constexpr int kChannel = 4;

class StopAtTheGiveUp : public ::testing::TestWithParam<RaceCase> {
 protected:
  void SetUp() override { platform::setTimeScale(200); }  // the 120-second give-up in 0.6 s
  // Runs even when an ASSERT leaves the test body early. The time scale is not tied to a channel,
  // so it goes back to 1 here for the tests that follow.
  void TearDown() override {
    XferStop(kChannel);
    ClosePort(kChannel);
    platform::setTimeScale(1);
  }
  void start(const RaceCase& c) {
    if (c.upload) {
      startSender(kChannel, c.protocol.code, work, "upload.bin");
    } else {
      startReceiver(kChannel, c.protocol.code, work, "download.bin");
    }
  }
  TempDir dir{"quillon-race"};
  // Initialised from dir, so it has to stay declared after it.
  fs::path work = dir.subdir("work");
};

TEST_P(StopAtTheGiveUp, EitherEndWinsCleanly) {
  const RaceCase& c = GetParam();
  writeFile(work / "upload.bin", randomBytes(5000, 3));
  PtyPair pty;  // a peer that never says a word
  ASSERT_EQ(openChannel(kChannel, pty.portName()), "");

  // How long the give-up takes here, from one undisturbed run.
  start(c);
  // The clock starts once start() has returned, as the sleep in each round does, so both count
  // from the same point.
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitIdle(kChannel, 10s));
  auto giveUp = std::chrono::steady_clock::now() - began;
  // A run that ended any other way would make giveUp the length of something else, and the rounds
  // would aim at the wrong moment.
  ASSERT_EQ(GetXferStatus(kChannel), XferStatusFailed) << feedback(kChannel);

  // A fixed seed per case, so a run repeats its delays: protocol code 5 gives 11 as sender and 10
  // as receiver.
  std::mt19937 rng(static_cast<unsigned>(c.protocol.code * 2 + (c.upload ? 1 : 0)));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pty.drain(0);
    start(c);
    // With a give-up of 600 ms the stop comes between 510 and 690 ms, so it can land before,
    // during or after the watchdog's own end. Scaling by a double gives a floating-point duration,
    // hence the cast.
    auto at = std::chrono::duration_cast<std::chrono::microseconds>(
        giveUp * std::uniform_real_distribution<double>(0.85, 1.15)(rng));
    std::this_thread::sleep_for(at);
    auto stopping = std::chrono::steady_clock::now();
    // The same result and the same final status are expected whichever thread ended the transfer
    // first.
    EXPECT_EQ(XferStop(kChannel), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
    EXPECT_FALSE(busy(kChannel));
    EXPECT_TRUE(threadsGone(kChannel));
    feedback(kChannel);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAtTheGiveUp, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return caseName(info.param); });

// Four pairs running, then every channel closed at the same moment from a
// thread of its own; every call returns promptly, and the channels carry
// four whole transfers right after.
TEST(EightChannelsAtOnce, ClosedTogetherMidTransferThenReusable) {
  TempDir dir{"quillon-race"};
  const int protocols[4] = {1, 3, 5, 6};
  std::vector<std::unique_ptr<LineSim>> lines;
  for (int p = 0; p < 4; ++p) {
    lines.push_back(std::make_unique<LineSim>());
    ASSERT_EQ(openChannel(2 * p, lines.back()->portA()), "");
    ASSERT_EQ(openChannel(2 * p + 1, lines.back()->portB()), "");
  }
  // The content depends only on protocol, size and pair, so the check at the end can generate it
  // again. The tag keeps the files of the two runs apart.
  auto runAll = [&](const std::string& tag, std::size_t size) {
    for (int p = 0; p < 4; ++p) {
      fs::path from = dir.subdir(tag + "from" + std::to_string(p));
      writeFile(from / "f.bin", contentFor(protocols[p], size, 60 + p));
      startPair(2 * p, 2 * p + 1, protocols[p], from, dir.subdir(tag + "to" + std::to_string(p)), "f.bin");
    }
  };

  runAll("first", 2 * 1024 * 1024);
  std::this_thread::sleep_for(30ms);
  // Shows that 2 MiB outlasts the 30 ms wait; otherwise the closes would meet idle channels.
  for (int ch = 0; ch < kChannelCount; ++ch) ASSERT_TRUE(busy(ch)) << "channel " << ch << " ended early";
  std::vector<std::thread> closers;
  // Sized before the threads start: each writes only its own element, so no lock is needed, and
  // the joins come before the reads.
  std::vector<std::chrono::steady_clock::duration> took(kChannelCount);
  for (int ch = 0; ch < kChannelCount; ++ch) {
    closers.emplace_back([ch, &took] {
      auto began = std::chrono::steady_clock::now();
      ClosePort(ch);
      took[ch] = std::chrono::steady_clock::now() - began;
    });
  }
  for (auto& t : closers) t.join();
  for (int ch = 0; ch < kChannelCount; ++ch) {
    EXPECT_LT(took[ch], 2s) << "channel " << ch;
    EXPECT_EQ(GetXferStatus(ch), XferStatusReady) << "channel " << ch;
    EXPECT_TRUE(threadsGone(ch)) << "channel " << ch;
  }

  for (int p = 0; p < 4; ++p) {
    ASSERT_EQ(openChannel(2 * p, lines[p]->portA()), "");
    ASSERT_EQ(openChannel(2 * p + 1, lines[p]->portB()), "");
  }
  // Bytes of the cut-off transfers may still be on the reused lines, and the next transfers would
  // read them as their own.
  for (int ch = 0; ch < kChannelCount; ++ch) drainPort(ch);
  runAll("second", 30 * 1024);
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE("protocol " + std::to_string(protocols[p]));
    ASSERT_TRUE(waitIdle(2 * p, 60s));
    ASSERT_TRUE(waitIdle(2 * p + 1, 10s));
    EXPECT_EQ(GetXferStatus(2 * p), XferStatusComplete) << feedback(2 * p);
    EXPECT_EQ(GetXferStatus(2 * p + 1), XferStatusComplete) << feedback(2 * p + 1);
    EXPECT_TRUE(bytesEqual(contentFor(protocols[p], 30 * 1024, 60 + p),
                           readFile(dir / ("secondto" + std::to_string(p)) / "f.bin")));
  }
  for (int ch = 0; ch < kChannelCount; ++ch) ClosePort(ch);
}

}  // namespace
}  // namespace quillon::test::stress
