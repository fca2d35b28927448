// The library's Kermit sender against its own receiver through the line
// simulator: a batch, four pairs at once on all eight channels, noise, and
// a line cut.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "interop/kermit_common.h"
#include "platform/thread.h"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using namespace kermit_interop;

class KermitSelf : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int ch = 0; ch < 8; ++ch) {
      XferStop(ch);
      ClosePort(ch);
    }
  }
  // Receiver first: it waits for the Send-Init.
  void startPair(int sender, int receiver, LineSim& line, const std::filesystem::path& from,
                 const std::filesystem::path& to, const std::vector<BatchFile>& files) {
    setDownload(receiver, line.portB(), to);
    ASSERT_EQ(XferStart(receiver), 1);
    setUpload(sender, line.portA(), from, files);
    ASSERT_EQ(XferStart(sender), 1);
  }
  TempDir dir_;
};

TEST_F(KermitSelf, Batch) {
  auto files = batch(true);
  auto from = dir_.subdir("from");
  auto to = dir_.subdir("to");
  writeBatch(from, files);
  LineSim line;
  startPair(2, 3, line, from, to, files);
  EXPECT_EQ(waitForEnd(2, 60s), 6) << feedback(2);
  EXPECT_EQ(waitForEnd(3, 10s), 6) << feedback(3);
  expectBatch(to, files);
}

TEST_F(KermitSelf, FourPairsOnAllEightChannels) {
  auto files = batch(false);
  files.resize(3);
  std::vector<std::unique_ptr<LineSim>> lines;
  for (int pair = 0; pair < 4; ++pair) {
    auto from = dir_.subdir("from" + std::to_string(pair));
    files[0].content = randomBytes(9000 + pair * 1000, 20 + pair);
    writeBatch(from, files);
    lines.push_back(std::make_unique<LineSim>());
    startPair(2 * pair, 2 * pair + 1, *lines.back(), from, dir_.subdir("to" + std::to_string(pair)), files);
  }
  for (int pair = 0; pair < 4; ++pair) {
    EXPECT_EQ(waitForEnd(2 * pair, 60s), 6) << feedback(2 * pair);
    EXPECT_EQ(waitForEnd(2 * pair + 1, 10s), 6) << feedback(2 * pair + 1);
    files[0].content = randomBytes(9000 + pair * 1000, 20 + pair);
    expectBatch(dir_ / ("to" + std::to_string(pair)), files);
  }
}

TEST_F(KermitSelf, NoisyLinesDeliverIntactFiles) {
  // Both ends are this library: engine time may run fast, so the resends
  // after the peer's time-out come quickly.
  platform::setTimeScale(25);
  struct {
    const char* what;
    double flips, drops;
  } cases[] = {{"bit flips", 3e-4, 0}, {"dropped bytes", 0, 3e-4}};
  int round = 0;
  for (auto& c : cases) {
    auto files = batch(false);
    auto from = dir_.subdir(std::string("from") + std::to_string(round));
    auto to = dir_.subdir(std::string("to") + std::to_string(round));
    ++round;
    writeBatch(from, files);
    LineSimOptions o;
    o.flipRate = c.flips;
    o.dropRate = c.drops;
    o.noiseAfter = 300;
    o.seed = 3;
    o.logPath = (dir_ / "line.log").string();
    {
      LineSim line(o);
      startPair(4, 5, line, from, to, files);
      EXPECT_EQ(waitForEnd(4, 120s), 6) << c.what << ": " << feedback(4);
      EXPECT_EQ(waitForEnd(5, 20s), 6) << c.what << ": " << feedback(5);
      line.stop();
    }
    expectBatch(to, files);
    EXPECT_GT(lineSimDamage(dir_ / "line.log"), 0) << c.what;
  }
}

TEST_F(KermitSelf, LineCutEndsBothSidesWithAMessage) {
  platform::setTimeScale(50);
  auto files = batch(false);
  auto from = dir_.subdir("from");
  auto to = dir_.subdir("to");
  writeBatch(from, files);
  LineSimOptions o;
  o.cutAfter = 6000;
  LineSim line(o);
  startPair(6, 7, line, from, to, files);
  // Both give up at the sixth flag (120 s): 2.4 s here. Both say that the
  // transfer has ended.
  EXPECT_EQ(waitForEnd(6, 4s), 1);
  EXPECT_EQ(feedback(6), "Maximum timeouts reached, action terminated.");
  EXPECT_EQ(waitForEnd(7, 4s), 1);
  EXPECT_EQ(feedback(7), "Maximum timeouts reached, action terminated.");
}

}  // namespace
}  // namespace quillon::test
