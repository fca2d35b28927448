// XferStop and ClosePort a hundred times per protocol at random moments of a
// running transfer, on a random side, seeded (QUILLON_STOP_SEED replays a
// run); and all eight channels transferring while some of them are stopped.
// Each stop is watched from outside: the call returns within 2 s, no thread
// or descriptor is left behind, nothing more leaves the stopped end of the
// line and the stopped receiver's file stays as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "quillon_test/temp_dir.hpp"
#include "interop/stop_round.h"

namespace quillon::test::stress {
namespace {

constexpr int kRounds = 100;

struct RandomCase {
  ProtocolInfo protocol;
  StopCall call;
};
std::string caseName(const RandomCase& c) { return std::string(c.protocol.name) + callName(c.call); }
void PrintTo(const RandomCase& c, std::ostream* os) { *os << caseName(c); }

std::vector<RandomCase> allCases() {
  std::vector<RandomCase> cases;
  for (const ProtocolInfo& p : kProtocols) {
    for (StopCall c : {StopCall::xferStop, StopCall::closePort}) cases.push_back({p, c});
  }
  return cases;
}

// Waits for both channels of a pair to end by themselves.
bool waitPair(int a, int b, std::chrono::seconds limit) { return waitIdle(a, limit) && waitIdle(b, limit); }

class RandomStops : public ::testing::TestWithParam<RandomCase> {
 protected:
  static constexpr int kSender = 0;
  static constexpr int kReceiver = 1;
  static constexpr std::size_t kSize = 24 * 1024;

  void TearDown() override {
    for (int ch : {kSender, kReceiver}) {
      XferStop(ch);
      ClosePort(ch);
    }
  }
  void open(int ch) { ASSERT_EQ(openChannel(ch, ch == kSender ? cable.portA() : cable.portB()), ""); }
  // The file to send, of size bytes drawn from the case's seed, and both
  // channels open. The seed goes into every failure's trace.
  void prepare(std::uint64_t seedBase, std::size_t size) {
    const RandomCase& c = GetParam();
    seed = stopSeed(seedBase + static_cast<std::uint64_t>(c.protocol.code) * 16 + static_cast<int>(c.call));
    trace = std::make_unique<::testing::ScopedTrace>(
        __FILE__, __LINE__, "seed " + std::to_string(seed) + " (QUILLON_STOP_SEED replays it)");
    rng.seed(seed);
    content = contentFor(c.protocol.code, size, seed);
    writeFile(from / name, content);
    open(kSender);
    open(kReceiver);
  }

  TempDir dir{"quillon-stops"};
  fs::path from = dir.subdir("from");
  const std::string name = "data.bin";
  std::uint64_t seed = 0;
  std::unique_ptr<::testing::ScopedTrace> trace;
  std::mt19937_64 rng;
  Bytes content;
  WatchedCable cable;  // end 0 is the sender's, end 1 the receiver's
};

TEST_P(RandomStops, HundredStopsLeaveNothingBehind) {
  const RandomCase& c = GetParam();
  const int protocol = c.protocol.code;
  prepare(0x5170, kSize);
  if (HasFatalFailure()) return;

  // One whole transfer first: it shows the line works and creates what a
  // channel keeps for its life (its stop event), so the counts below are
  // those of an idle pair.
  startPair(kSender, kReceiver, protocol, from, dir.subdir("whole"), name);
  ASSERT_TRUE(waitPair(kSender, kReceiver, std::chrono::seconds(60)));
  ASSERT_EQ(GetXferStatus(kSender), XferStatusComplete) << feedback(kSender);
  ASSERT_EQ(GetXferStatus(kReceiver), XferStatusComplete) << feedback(kReceiver);
  drainPorts({kSender, kReceiver});
  const int threads = threadCount();
  const int descriptors = openDescriptors();

  int stoppedWhileBusy = 0;
  int perSide[2] = {0, 0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int stopped = static_cast<int>(rng() % 2);
    const int other = 1 - stopped;
    ++perSide[stopped];
    fs::path to = dir.subdir("to" + std::to_string(round));
    fs::path received = to / name;
    cable.relay().clear();
    startPair(kSender, kReceiver, protocol, from, to, name);
    if (HasFatalFailure()) return;
    reachMoment(drawMoment(rng), received, kSize, kSender, kReceiver);

    StopMark mark = stopNow(c.call, stopped, stopped == kReceiver ? received : fs::path());
    if (mark.wasBusy) ++stoppedWhileBusy;
    int otherStatus = endOther(other);
    settleLine(mark, cable.relay(), stopped, false);
    // The application goes on using the channel.
    if (c.call == StopCall::closePort) open(stopped);
    drainPorts({kSender, kReceiver});
    checkQuietAfter(mark, cable.relay(), stopped);
    checkReceivedPrefix(content, received, stopped == kReceiver ? mark.status : otherStatus);
    EXPECT_EQ(settledThreadCount(threads), threads) << "a thread was left behind";
    EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor was left behind";
    fs::remove_all(to);
    if (HasFailure()) return;  // the first round that fails tells the story
  }
  std::printf("%s %s: %d stops (sender %d, receiver %d), %d while the transfer ran\n", c.protocol.name,
              callName(c.call), kRounds, perSide[0], perSide[1], stoppedWhileBusy);
  // Most stops must fall inside the transfer, or the test shows little.
  EXPECT_GE(stoppedWhileBusy, kRounds / 2);

  // The same channels carry a whole transfer right after.
  startPair(kSender, kReceiver, protocol, from, dir.subdir("after"), name);
  ASSERT_TRUE(waitPair(kSender, kReceiver, std::chrono::seconds(60)));
  EXPECT_EQ(GetXferStatus(kSender), XferStatusComplete) << feedback(kSender);
  EXPECT_EQ(GetXferStatus(kReceiver), XferStatusComplete) << feedback(kReceiver);
  EXPECT_TRUE(bytesEqual(content, readFile(dir.path() / "after" / name)));
}

// A far end that takes the sender's bytes slowly, so that the kernel's
// buffer is full and the port holds bytes of its own when the stop comes:
// once the call has returned, none of those may follow the ones the kernel
// already had, however the application uses the port afterwards.
class PacedStops : public RandomStops {};

TEST_P(PacedStops, NothingQueuedGoesOutAfterTheStop) {
  const RandomCase& c = GetParam();
  const int protocol = c.protocol.code;
  prepare(0x9ACE, 512 * 1024);
  if (HasFatalFailure()) return;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::path to = dir.subdir("to" + std::to_string(round));
    cable.relay().clear();
    cable.relay().pace(kSender, 20000);
    startPair(kSender, kReceiver, protocol, from, to, name);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 600));
    ASSERT_TRUE(busy(kSender)) << feedback(kSender);

    StopMark mark = stopNow(c.call, kSender, fs::path());
    endOther(kReceiver);
    settleLine(mark, cable.relay(), kSender, true);
    if (c.call == StopCall::closePort) open(kSender);
    drainPorts({kSender, kReceiver});
    checkQuietAfter(mark, cable.relay(), kSender);
    fs::remove_all(to);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PacedStops,
                         ::testing::Values(RandomCase{kProtocols[5], StopCall::xferStop},
                                           RandomCase{kProtocols[4], StopCall::xferStop},
                                           RandomCase{kProtocols[5], StopCall::closePort}),
                         [](const auto& info) { return caseName(info.param); });

INSTANTIATE_TEST_SUITE_P(Cases, RandomStops, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return caseName(info.param); });

}  // namespace
}  // namespace quillon::test::stress
