// Stopping a transfer at any moment, on either side, with XferStop or
// ClosePort: the call returns promptly, both threads are gone, the file is
// left alone from then on (and holds only what was sent, in order), and the
// same channels carry a whole transfer right after.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "platform/thread.h"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"
#include "tests/interop/stress_common.h"

namespace quillon::test::stress {
namespace {

enum class Side { sender, receiver };
enum class Call { xferStop, closePort };

struct StopCase {
  ProtocolInfo protocol;
  Side side;
  Call call;
};

std::string caseName(const StopCase& c) {
  return std::string(c.protocol.name) + (c.side == Side::sender ? "Sender" : "Receiver") +
         (c.call == Call::xferStop ? "XferStop" : "ClosePort");
}
void PrintTo(const StopCase& c, std::ostream* os) { *os << caseName(c); }

std::vector<StopCase> allCases() {
  std::vector<StopCase> cases;
  for (const ProtocolInfo& p : kProtocols) {
    for (Side s : {Side::sender, Side::receiver}) {
      for (Call c : {Call::xferStop, Call::closePort}) cases.push_back({p, s, c});
    }
  }
  return cases;
}

constexpr int kSender = 0;
constexpr int kReceiver = 1;
const std::string kName = "data.bin";
constexpr std::size_t kSize = 300 * 1024;

// When to stop: a pause of up to 1.5 ms after the start (the opening
// exchange), or the moment the receiver has stored a share of the file.
// At the finish (the whole file stored, the closing exchange under way) the
// transfer may also have ended by itself just before the stop.
struct Moment {
  const char* what;
  double fromShare;  // 0: the pause after the start instead
  double toShare;
  bool mayFinish;
};
constexpr Moment kMoments[] = {{"at the start", 0, 0, false},
                               {"mid-file", 0.3, 0.6, false},
                               {"near the end", 0.9, 0.97, false},
                               {"at the finish", 1, 1, true}};

class StopAnyMoment : public ::testing::TestWithParam<StopCase> {
 protected:
  void TearDown() override {
    for (int ch : {kSender, kReceiver}) {
      XferStop(ch);
      ClosePort(ch);
    }
  }

  // Waits for the moment, measured by what the receiver has stored; false
  // when the transfer ended before it came.
  bool reach(const Moment& m, const fs::path& received, std::mt19937& rng) {
    if (m.fromShare == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
      return true;
    }
    double share = std::uniform_real_distribution<double>(m.fromShare, m.toShare)(rng);
    auto target = static_cast<std::uintmax_t>(share * kSize);
    auto end = std::chrono::steady_clock::now() + 60s;
    while (sizeOr0(received) < target) {
      if (!busy(kSender) || !busy(kReceiver)) return m.mayFinish;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  TempDir dir{"quillon-stop"};
};

TEST_P(StopAnyMoment, EndsPromptlyAndLeavesTheChannelsReady) {
  const StopCase& c = GetParam();
  const int protocol = c.protocol.code;
  const int stopped = c.side == Side::sender ? kSender : kReceiver;
  const int other = stopped == kSender ? kReceiver : kSender;
  fs::path from = dir.subdir("from");
  Bytes content = contentFor(protocol, kSize, 7);
  writeFile(from / kName, content);
  LineSim line;
  const std::string ports[2] = {line.portA(), line.portB()};
  ASSERT_EQ(openChannel(kSender, ports[kSender]), "");
  ASSERT_EQ(openChannel(kReceiver, ports[kReceiver]), "");
  std::mt19937 rng(static_cast<unsigned>(protocol * 4 + (stopped << 1) + static_cast<int>(c.call)));

  int round = 0;
  for (const Moment& m : kMoments) {
    SCOPED_TRACE(m.what);
    fs::path to = dir.subdir("to" + std::to_string(round++));
    startPair(kSender, kReceiver, protocol, from, to, kName);
    fs::path received = to / kName;
    ASSERT_TRUE(reach(m, received, rng)) << "the transfer ended before the stop: " << feedback(kSender) << " / "
                                         << feedback(kReceiver);

    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call == Call::xferStop ? XferStop(stopped) : ClosePort(stopped), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    int stoppedStatus = GetXferStatus(stopped);
    // Near the end, the last few per cent may pass on a loaded machine
    // between the look at the file and the stop: the transfer then ended
    // whole first and the stop found nothing running (the far side must be
    // complete too, and the file whole).
    bool endedFirst = false;
    if (c.call == Call::closePort) {
      EXPECT_EQ(stoppedStatus, 255);
    } else if (m.mayFinish) {
      EXPECT_TRUE(stoppedStatus == 1 || stoppedStatus == 6) << stoppedStatus;
    } else if (m.fromShare >= 0.9 && stoppedStatus == 6) {
      endedFirst = true;
    } else {
      EXPECT_EQ(stoppedStatus, 1);
    }
    EXPECT_FALSE(busy(stopped));
    EXPECT_TRUE(threadsGone(stopped));

    // The far side is ended too (it may have failed by itself already, or
    // finished a file it had whole).
    began = std::chrono::steady_clock::now();
    EXPECT_EQ(XferStop(other), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_TRUE(threadsGone(other));
    int otherStatus = GetXferStatus(other);
    EXPECT_TRUE(otherStatus == 1 || otherStatus == 6) << otherStatus;
    if (endedFirst) {
      EXPECT_EQ(otherStatus, 6) << "the stopped side had ended complete, the far side not";
    }

    // Nothing reaches the file once both calls have returned, and what is
    // there is the start of what was sent.
    auto size = sizeOr0(received);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sizeOr0(received), size);
    if (fs::exists(received)) {
      Bytes got = readFile(received);
      ASSERT_LE(got.size(), content.size());
      EXPECT_TRUE(bytesEqual(Bytes(content.begin(), content.begin() + static_cast<long>(got.size())), got));
      int receiverStatus = other == kReceiver ? otherStatus : stoppedStatus;
      if (receiverStatus == 6) {
        EXPECT_TRUE(bytesEqual(content, got));
      }
    }

    if (c.call == Call::closePort) {
      ASSERT_EQ(openChannel(stopped, ports[stopped]), "");
    }
    // What the stopped conversation left on the line is not the next one's.
    drainPort(kSender);
    drainPort(kReceiver);
  }

  // The same channels, at once: a whole transfer.
  fs::path to = dir.subdir("final");
  Bytes last = contentFor(protocol, 40 * 1024, 8);
  writeFile(from / "final.bin", last);
  startPair(kSender, kReceiver, protocol, from, to, "final.bin");
  ASSERT_TRUE(waitIdle(kSender, 60s));
  ASSERT_TRUE(waitIdle(kReceiver, 10s));
  EXPECT_EQ(GetXferStatus(kSender), XferStatusComplete) << feedback(kSender);
  EXPECT_EQ(GetXferStatus(kReceiver), XferStatusComplete) << feedback(kReceiver);
  EXPECT_TRUE(bytesEqual(last, readFile(to / "final.bin")));
}

// A new transfer shows none of the last one's progress, from the moment
// XferStart returns (an application polls at once).
TEST(StopThenStart, ProgressStartsFromNothing) {
  TempDir dir{"quillon-stop"};
  fs::path from = dir.subdir("from");
  writeFile(from / kName, contentFor(5, 100 * 1024, 9));
  LineSim line;
  ASSERT_EQ(openChannel(kSender, line.portA()), "");
  ASSERT_EQ(openChannel(kReceiver, line.portB()), "");
  startPair(kSender, kReceiver, 5, from, dir.subdir("to"), kName);
  ASSERT_TRUE(waitIdle(kSender, 30s));
  ASSERT_TRUE(waitIdle(kReceiver, 10s));
  ASSERT_EQ(XferGetCurrBytes(kReceiver), 100 * 1024);
  startReceiver(kReceiver, 5, dir.subdir("again"), kName);
  int bytes = XferGetCurrBytes(kReceiver);
  int size = XferGetCurrFileSize(kReceiver);
  char name[100];
  int length = -1;
  XferGetCurrFileName(kReceiver, name, &length);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(length, 0);
  XferStop(kSender);
  ClosePort(kSender);
  ClosePort(kReceiver);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAnyMoment, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return caseName(info.param); });

}  // namespace
}  // namespace quillon::test::stress
