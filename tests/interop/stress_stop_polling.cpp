// An application that polls from two threads of its own while the watchdog
// writes its retry messages to a silent peer, and stops the transfer at a
// random moment around the give-up (seeded; QUILLON_STOP_SEED replays it):
// every text read is whole, the status and progress read are values the
// transfer can have, and once the stop has returned the watchdog writes
// nothing more. Under ThreadSanitizer these are the handoffs between the
// worker, the watchdog and the application's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "quillon_test/temp_dir.hpp"
#include "support/pty_pair.h"
#include "interop/stop_round.h"

namespace quillon::test::stress {
namespace {

constexpr int kChannel = 6;
constexpr int kRounds = 16;
const std::string kUpload = "upload.bin";

// The watchdog's own texts: a message that starts like one of them must be
// all of one of them.
bool wholeWatchdogText(const std::string& text) {
  static const std::set<std::string> known = [] {
    std::set<std::string> k{"Maximum timeouts reached, action terminated."};
    for (int n = 1; n <= 5; ++n) k.insert("No response and timeout, try again (" + std::to_string(n) + ") ...");
    return k;
  }();
  bool looksLikeOne = text.rfind("No response", 0) == 0 || text.rfind("Maximum timeouts", 0) == 0 ||
                      text.find("try again (") != std::string::npos ||
                      text.find("action terminated") != std::string::npos;
  return !looksLikeOne || known.count(text) == 1;
}

// Two application threads reading everything a poller reads, as fast as
// they can; what they found wrong, and when they last took a message.
class Pollers {
 public:
  Pollers() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pollers() {
    quit_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> hold(lock_);
    return faults_;
  }
  // Messages taken after the moment `since`.
  std::vector<std::string> takenAfter(Clock::time_point since) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    for (const auto& [at, text] : taken_) {
      if (at > since) out.push_back(text);
    }
    return out;
  }

 private:
  void fault(std::string what) {
    std::lock_guard<std::mutex> hold(lock_);
    if (faults_.size() < 10) faults_.push_back(std::move(what));
  }
  void run() {
    static const std::set<int> statuses{0, 1, 2, 3, 4, 5, 6, 255};
    while (!quit_.load()) {
      char text[300];
      int length = -1;
      GetFeedback(kChannel, text, &length);
      if (length < 0 || static_cast<std::size_t>(length) != std::strlen(text)) fault("feedback length");
      if (length > 0) {
        std::string message(text, static_cast<std::size_t>(length));
        if (!wholeWatchdogText(message)) fault("torn feedback: " + message);
        std::lock_guard<std::mutex> hold(lock_);
        taken_.emplace_back(Clock::now(), message);
      }
      char name[100];
      int nameLength = -1;
      XferGetCurrFileName(kChannel, name, &nameLength);
      std::string n(name, nameLength < 0 ? 0 : static_cast<std::size_t>(nameLength));
      if (nameLength < 0 || static_cast<std::size_t>(nameLength) != std::strlen(name) || !(n.empty() || n == kUpload)) {
        fault("file name: " + n);
      }
      int status = GetXferStatus(kChannel);
      if (!statuses.count(status)) fault("status " + std::to_string(status));
      int bytes = XferGetCurrBytes(kChannel);
      int size = XferGetCurrFileSize(kChannel);
      if (bytes < 0 || size < 0) fault("progress below zero");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  std::atomic<bool> quit_{false};
  std::mutex lock_;
  std::vector<std::string> faults_;
  std::vector<std::pair<Clock::time_point, std::string>> taken_;
  std::vector<std::thread> threads_;
};

class PollingWhileTheWatchdogSpeaks : public ::testing::TestWithParam<ProtocolCase> {
 protected:
  void SetUp() override { platform::setTimeScale(200); }  // a flag every 100 ms, the give-up at 600 ms
  void TearDown() override {
    XferStop(kChannel);
    ClosePort(kChannel);
    platform::setTimeScale(1);
  }
  TempDir dir{"quillon-poll"};
  fs::path work = dir.subdir("work");
};

TEST_P(PollingWhileTheWatchdogSpeaks, TextsStayWholeAndStopEndsThem) {
  const ProtocolInfo& p = GetParam().protocol;
  const std::uint64_t seed = stopSeed(0x9011 + static_cast<std::uint64_t>(p.code));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUILLON_STOP_SEED replays it)");
  std::mt19937_64 rng(seed);
  writeFile(work / kUpload, randomBytes(5000, seed));
  PtyPair pty;  // a peer that never says a word
  ASSERT_EQ(openChannel(kChannel, pty.portName()), "");
  Pollers pollers;

  int gaveUpFirst = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pty.drain(0);
    if (round % 2 == 0) {
      startSender(kChannel, p.code, work, kUpload);
    } else {
      startReceiver(kChannel, p.code, work, "download.bin");
    }
    if (HasFatalFailure()) return;
    // From the first retry message to a little past the give-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 750));
    if (!busy(kChannel)) ++gaveUpFirst;
    StopMark mark = stopNow(StopCall::xferStop, kChannel, fs::path());
    EXPECT_EQ(mark.status, 1);
    // Whatever the watchdog wrote before the stop is taken by the pollers
    // at once; after that, a watchdog still running would speak every 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto quietFrom = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::vector<std::string> late = pollers.takenAfter(quietFrom);
    EXPECT_TRUE(late.empty()) << late.size() << " messages after the stop, the first: " << late.front();
    if (HasFailure()) break;
  }
  std::vector<std::string> faults = pollers.faults();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  std::printf("%s: %d stops while polled from two threads, %d after the give-up\n", p.name, kRounds, gaveUpFirst);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PollingWhileTheWatchdogSpeaks, ::testing::ValuesIn(protocolCases()),
                         protocolCaseName);

}  // namespace
}  // namespace quillon::test::stress
