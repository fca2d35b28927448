// All eight channels transferring at once while some of them are stopped,
// each stop from a thread of its own at a moment of its own: the stopped
// pairs leave nothing behind (threads, descriptors, bytes on the line, bytes
// in the file) and the others carry their files whole. Seeded
// (QUILLON_STOP_SEED replays a run).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "quillon_test/temp_dir.hpp"
#include "interop/stop_round.h"

namespace quillon::test::stress {
namespace {

constexpr int kPairs = 4;
constexpr int kRounds = 28;
constexpr std::size_t kSize = 160 * 1024;

// Pair p sends from channel 2p (cable end 0) to 2p + 1 (end 1).
int senderOf(int pair) { return 2 * pair; }
int receiverOf(int pair) { return 2 * pair + 1; }

struct PlannedStop {
  bool stop = false;
  bool receiverSide = false;
  StopCall call = StopCall::xferStop;
  double share = 0;  // of the file received when the stop comes; 0: at once
  StopMark mark;
};

class EightChannelsStopping : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      XferStop(ch);
      ClosePort(ch);
    }
  }
  void open(int ch) {
    WatchedCable& c = cables[ch / 2];
    ASSERT_EQ(openChannel(ch, ch % 2 == 0 ? c.portA() : c.portB()), "");
  }

  TempDir dir{"quillon-eight"};
  std::array<WatchedCable, kPairs> cables;
};

TEST_F(EightChannelsStopping, StoppedPairsLeaveNothingAndTheOthersComplete) {
  const std::uint64_t seed = stopSeed(0xE16);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUILLON_STOP_SEED replays it)");
  std::mt19937_64 rng(seed);
  for (int ch = 0; ch < kChannelCount; ++ch) open(ch);

  auto runRound = [&](const std::string& tag, const int(&protocols)[kPairs], std::array<PlannedStop, kPairs>& plan,
                      std::array<Bytes, kPairs>& sent) {
    for (int p = 0; p < kPairs; ++p) {
      fs::path from = dir.subdir(tag + "from" + std::to_string(p));
      sent[p] = contentFor(protocols[p], kSize, rng());
      writeFile(from / "f.bin", sent[p]);
      cables[p].relay().clear();
      startPair(senderOf(p), receiverOf(p), protocols[p], from, dir.subdir(tag + "to" + std::to_string(p)), "f.bin");
    }
    std::vector<std::thread> stoppers;
    for (int p = 0; p < kPairs; ++p) {
      if (!plan[p].stop) continue;
      stoppers.emplace_back([&, p] {
        PlannedStop& s = plan[p];
        fs::path received = dir / (tag + "to" + std::to_string(p)) / "f.bin";
        auto end = Clock::now() + std::chrono::seconds(30);
        auto target = static_cast<std::uintmax_t>(s.share * kSize);
        while (sizeOr0(received) < target && busy(receiverOf(p)) && Clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        int ch = s.receiverSide ? receiverOf(p) : senderOf(p);
        s.mark = stopNow(s.call, ch, s.receiverSide ? received : fs::path());
      });
    }
    for (std::thread& t : stoppers) t.join();
  };

  // Four whole transfers at once first: every channel has what it keeps
  // for its life, and the counts below are those of eight idle channels.
  {
    const int protocols[kPairs] = {1, 3, 5, 6};
    std::array<PlannedStop, kPairs> plan{};
    std::array<Bytes, kPairs> sent;
    runRound("warm", protocols, plan, sent);
    for (int ch = 0; ch < kChannelCount; ++ch) ASSERT_TRUE(waitIdle(ch, std::chrono::seconds(60)));
    for (int ch = 0; ch < kChannelCount; ++ch) ASSERT_EQ(GetXferStatus(ch), XferStatusComplete) << feedback(ch);
  }
  drainPorts({0, 1, 2, 3, 4, 5, 6, 7});
  const int threads = threadCount();
  const int descriptors = openDescriptors();

  int stops = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = "r" + std::to_string(round);
    int protocols[kPairs];
    for (int p = 0; p < kPairs; ++p) protocols[p] = kProtocols[(round * kPairs + p) % 7].code;
    // Two pairs stop, on a side and with a call of their own; two go on.
    std::array<int, kPairs> order{0, 1, 2, 3};
    std::shuffle(order.begin(), order.end(), rng);
    std::array<PlannedStop, kPairs> plan{};
    for (int k = 0; k < 2; ++k) {
      PlannedStop& s = plan[order[k]];
      s.stop = true;
      s.receiverSide = rng() % 2 == 1;
      s.call = rng() % 2 == 0 ? StopCall::xferStop : StopCall::closePort;
      s.share = rng() % 4 == 0 ? 0 : std::uniform_real_distribution<double>(0.05, 0.95)(rng);
    }
    std::array<Bytes, kPairs> sent;
    runRound(tag, protocols, plan, sent);

    for (int p = 0; p < kPairs; ++p) {
      SCOPED_TRACE("pair " + std::to_string(p) + ", protocol " + std::to_string(protocols[p]));
      fs::path received = dir / (tag + "to" + std::to_string(p)) / "f.bin";
      if (!plan[p].stop) {
        ASSERT_TRUE(waitIdle(senderOf(p), std::chrono::seconds(60)));
        ASSERT_TRUE(waitIdle(receiverOf(p), std::chrono::seconds(10)));
        EXPECT_EQ(GetXferStatus(senderOf(p)), XferStatusComplete) << feedback(senderOf(p));
        EXPECT_EQ(GetXferStatus(receiverOf(p)), XferStatusComplete) << feedback(receiverOf(p));
        EXPECT_TRUE(bytesEqual(sent[p], readFile(received)));
        continue;
      }
      ++stops;
      PlannedStop& s = plan[p];
      const int end = s.receiverSide ? 1 : 0;
      const int stopped = s.receiverSide ? receiverOf(p) : senderOf(p);
      const int other = s.receiverSide ? senderOf(p) : receiverOf(p);
      int otherStatus = endOther(other);
      settleLine(s.mark, cables[p].relay(), end, false);
      if (s.call == StopCall::closePort) open(stopped);
      drainPorts({stopped, other});
      checkQuietAfter(s.mark, cables[p].relay(), end);
      checkReceivedPrefix(sent[p], received, s.receiverSide ? s.mark.status : otherStatus);
    }
    drainPorts({0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(settledThreadCount(threads), threads) << "a thread was left behind";
    EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor was left behind";
    for (int p = 0; p < kPairs; ++p) {
      fs::remove_all(dir / (tag + "from" + std::to_string(p)));
      fs::remove_all(dir / (tag + "to" + std::to_string(p)));
    }
    if (HasFailure()) return;
  }
  std::printf("eight channels: %d rounds, %d stops while %d transfers went on\n", kRounds, stops,
              kRounds * kPairs - stops);
}

}  // namespace
}  // namespace quillon::test::stress
