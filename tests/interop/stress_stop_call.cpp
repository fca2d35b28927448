// DropCall a hundred times per protocol at random moments of a transfer that
// runs over a modem call, on a random side of the call, seeded
// (QUILLON_STOP_SEED replays a run). The two channels call each other
// through the Hayes modem emulator; between each modem and the library's
// line provider a watched relay sees every byte the library sends towards
// its modem. After the call returns, only the modem's own hang-up may follow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "engine/modem_support.h"
#include "platform/thread.h"
#include "quillon_test/temp_dir.hpp"
#include "interop/stop_round.h"

namespace quillon::test::stress {
namespace {

constexpr int kRounds = 100;
constexpr int kCaller = 0;    // sends the file, on modem 0 (number 100)
constexpr int kAnswerer = 3;  // receives it, on modem 1 (number 200)
constexpr std::size_t kSize = 8 * 1024;
constexpr int kLibrarySide = 1;  // the relay end the line provider writes to

// The emulated modem's port, opened by the test to relay it.
int openModemPort(const std::string& portName) {
  int fd = ::open(("/dev/" + portName).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + portName);
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL;
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// A modem of the emulator, reached by the line provider through a watched
// relay: the provider opens port().
class RelayedModem {
 public:
  explicit RelayedModem(const std::string& simPort) : fd_(openModemPort(simPort)) {}
  ~RelayedModem() {
    relay_.reset();
    ::close(fd_);
  }
  const std::string& port() const { return pty_.portName(); }
  WatchedRelay& relay() { return *relay_; }

 private:
  int fd_;
  PtyPair pty_;
  std::unique_ptr<WatchedRelay> relay_ = std::make_unique<WatchedRelay>(fd_, pty_.master());
};

// What the line provider itself sends to hang up a connected call: the
// escape to command mode and the hang-up command.
std::string withoutHangUp(std::string bytes) {
  for (const char* piece : {"+++", "\rATH\r", "ATH\r"}) {
    for (auto at = bytes.find(piece); at != std::string::npos; at = bytes.find(piece)) {
      bytes.erase(at, std::string(piece).size());
    }
  }
  return bytes;
}

// Polls the line status of both channels (which lets the call events run)
// until each reads want.
bool waitLines(int want, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (GetLineStatus(kCaller) == want && GetLineStatus(kAnswerer) == want) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits for a transfer to end by itself while the call events run.
bool waitEnded(int channel, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (busy(channel)) {
    if (Clock::now() > end) return false;
    GetLineStatus(channel);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits up to 2 s for the descriptor count to come to want (-1: to stay the
// same for 200 ms) while the call events run; the last count.
int settledDescriptors(int want) {
  auto end = Clock::now() + std::chrono::seconds(2);
  int n = openDescriptors();
  auto steadySince = Clock::now();
  while (Clock::now() < end) {
    if (want >= 0 ? n == want : Clock::now() - steadySince > std::chrono::milliseconds(200)) break;
    GetLineStatus(kCaller);  // a hang-up still in progress finishes
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int now = openDescriptors();
    if (now != n) steadySince = Clock::now();
    n = now;
  }
  return n;
}

class CallStops : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTimeScale(20);  // the provider's guard times
    ASSERT_EQ(InitTAPI(), 1) << feedback(-1);
    ASSERT_EQ(bindModem(kCaller, 0), 1);
    ASSERT_EQ(bindModem(kAnswerer, 1), 1);
  }
  void TearDown() override {
    for (int ch : {kCaller, kAnswerer}) {
      XferStop(ch);
      DropCall(ch);
    }
    CloseTAPI();
    platform::setTimeScale(1);
  }

  // Dials until both ends are connected (a modem still hanging up from the
  // last call refuses or reports busy for a moment).
  void connect() {
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      ClosePort(kCaller);
      ClosePort(kAnswerer);
      if (WaitForCall(kAnswerer) == 1 && MakeCall(kCaller, "200") == 1 && waitLines(3, std::chrono::seconds(3))) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "no call: " << GetLineStatus(kCaller) << " " << GetLineStatus(kAnswerer);
  }
  // Hangs up a call that is still up and waits until both lines are idle.
  void hangUp() {
    if (GetLineStatus(kCaller) == 3) DropCall(kCaller);
    if (GetLineStatus(kAnswerer) == 3) DropCall(kAnswerer);
    auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end && (GetLineStatus(kCaller) == 3 || GetLineStatus(kAnswerer) == 3)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ClosePort(kCaller);
    ClosePort(kAnswerer);
  }

  ModemSim sim{{"--guard-ms", "10", "--ring-ms", "50", "100", "200"}};
  RelayedModem modems[2]{RelayedModem(sim.ports()[0]), RelayedModem(sim.ports()[1])};
  ModemsFile file{"Line A = " + modems[0].port() + "\nLine B = " + modems[1].port() + "\n"};
  TempDir dir{"quillon-dropcall"};
};

class DropCallStops : public CallStops, public ::testing::WithParamInterface<ProtocolCase> {};

// The far end hangs up while a download waits on the call: the download
// meets a line that is gone and ends at once, saying so. The application
// then prepares the next call without closing the port first, and the last
// call's port is released: nothing else would close it.
TEST_F(CallStops, AHungUpCallEndsItsTransferAndANewCallReleasesItsPort) {
  struct Prepare {
    const char* what;
    int (*call)();
    int result;
  };
  // MakeCall prepares the channel before it looks at the number.
  const Prepare cases[] = {{"WaitForCall", [] { return WaitForCall(kAnswerer); }, 1},
                           {"MakeCall with no number", [] { return MakeCall(kAnswerer, ""); }, 0}};
  for (const Prepare& c : cases) {
    SCOPED_TRACE(c.what);
    connect();
    if (HasFatalFailure()) return;
    const int threads = threadCount();
    startReceiver(kAnswerer, 5, dir.subdir("in"), "");
    ASSERT_TRUE(busy(kAnswerer));
    ASSERT_EQ(DropCall(kCaller), 1);
    ASSERT_TRUE(waitLines(4, std::chrono::seconds(5)));
    ASSERT_TRUE(waitEnded(kAnswerer, std::chrono::seconds(2))) << "a transfer over a dropped call waits on";
    EXPECT_EQ(GetXferStatus(kAnswerer), XferStatusFailed);
    EXPECT_EQ(feedback(kAnswerer), "The line stopped answering: the device is gone or the line was closed.");
    ASSERT_EQ(GetPortStatus(kAnswerer), 0);
    // The provider's side of the ended call is gone before the count.
    const int descriptors = settledDescriptors(-1);
    EXPECT_EQ(c.call(), c.result) << feedback(kAnswerer);
    EXPECT_TRUE(threadsGone(kAnswerer));
    EXPECT_EQ(settledThreadCount(threads), threads) << "the transfer's threads";
    EXPECT_EQ(openDescriptors(), descriptors - 1) << "the call's port";
    hangUp();
  }
}

TEST_P(DropCallStops, HundredDropsLeaveNothingBehind) {
  const ProtocolInfo& p = GetParam().protocol;
  const std::uint64_t seed = stopSeed(0xCA11 + static_cast<std::uint64_t>(p.code));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUILLON_STOP_SEED replays it)");
  std::mt19937_64 rng(seed);
  fs::path from = dir.subdir("from");
  const std::string name = "data.bin";
  Bytes content = contentFor(p.code, kSize, seed);
  writeFile(from / name, content);

  // A whole transfer over a call first: it shows the path works.
  connect();
  if (HasFatalFailure()) return;
  startPair(kCaller, kAnswerer, p.code, from, dir.subdir("whole"), name);
  ASSERT_TRUE(waitEnded(kCaller, std::chrono::seconds(30)) && waitEnded(kAnswerer, std::chrono::seconds(10)));
  ASSERT_EQ(GetXferStatus(kCaller), XferStatusComplete) << feedback(kCaller);
  ASSERT_EQ(GetXferStatus(kAnswerer), XferStatusComplete) << feedback(kAnswerer);
  // The file went through the relay: the watch below sees the real line.
  ASSERT_GE(modems[0].relay().seen(kLibrarySide), kSize);
  hangUp();
  ASSERT_TRUE(waitLines(4, std::chrono::seconds(5)));
  const int threads = settledThreadCount(threadCount());
  const int descriptors = settledDescriptors(openDescriptors());

  int stoppedWhileBusy = 0;
  int perSide[2] = {0, 0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool callerDrops = rng() % 2 == 0;
    const int stopped = callerDrops ? kCaller : kAnswerer;
    const int other = callerDrops ? kAnswerer : kCaller;
    WatchedRelay& relay = modems[callerDrops ? 0 : 1].relay();
    ++perSide[callerDrops ? 0 : 1];
    fs::path to = dir.subdir("to" + std::to_string(round));
    fs::path received = to / name;
    connect();
    if (HasFatalFailure()) return;
    relay.clear();
    startPair(kCaller, kAnswerer, p.code, from, to, name);
    if (HasFatalFailure()) return;
    reachMoment(drawMoment(rng), received, kSize, kCaller, kAnswerer, [] { GetLineStatus(kCaller); });

    StopMark mark = stopNow(StopCall::dropCall, stopped, stopped == kAnswerer ? received : fs::path());
    if (mark.wasBusy) ++stoppedWhileBusy;
    EXPECT_EQ(GetLineStatus(stopped), 65535);
    int otherStatus = endOther(other);
    settleLine(mark, relay, kLibrarySide, false, withoutHangUp);
    // The far side hears the call end; both lines go idle.
    EXPECT_TRUE(waitLines(4, std::chrono::seconds(5))) << GetLineStatus(kCaller) << " " << GetLineStatus(kAnswerer);
    ClosePort(other);
    checkQuietAfter(mark, relay, kLibrarySide, withoutHangUp);
    checkReceivedPrefix(content, received, stopped == kAnswerer ? mark.status : otherStatus);
    EXPECT_EQ(settledThreadCount(threads), threads) << "a thread was left behind";
    EXPECT_EQ(settledDescriptors(descriptors), descriptors) << "a descriptor was left behind";
    fs::remove_all(to);
    if (HasFailure()) return;
  }
  std::printf("%s DropCall: %d drops (caller %d, answerer %d), %d while the transfer ran\n", p.name, kRounds,
              perSide[0], perSide[1], stoppedWhileBusy);
  EXPECT_GE(stoppedWhileBusy, kRounds / 2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DropCallStops, ::testing::ValuesIn(protocolCases()), protocolCaseName);

}  // namespace
}  // namespace quillon::test::stress
