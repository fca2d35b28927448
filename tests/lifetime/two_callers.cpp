// Two application threads on one channel at the same moment: every pair of
// the calls that start, stop or end a transfer or open, close or change the
// port, a hundred rounds each at random moments of a transfer against the
// real peers (ZModem and Kermit, both ways) or of a transfer nobody answers,
// while a third thread polls every getter each millisecond. A round's moment
// is drawn by progress: the opening exchange, a share of the file, or its
// end. Every call
// returns within its bound with a result it may give, the channel ends where
// the next XferStart is accepted, and no thread or descriptor is left
// behind. Each row runs in a child process, so a hang is reported with the
// stacks of its threads. Seeded (QUILLON_STOP_SEED replays a row).
//
// CI runs each pair through all five kinds of transfer in turn (twenty
// rounds of each); QUILLON_SOAK=1 gives each pair a hundred rounds of each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "quillon_test/child_case.hpp"
#include "quillon_test/files.hpp"
#include "quillon_test/kermit_script.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/soak_requested.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/library.h"
#include "tests/interop/stop_watch.h"
#include "tests/interop/stress_common.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using stress::Clock;

constexpr int kChannel = 2;
constexpr int kRounds = 100;
constexpr std::size_t kSize = 128 * 1024;
constexpr std::size_t kKermitSize = 8 * 1024;
// Each call's bound, waiting for the other call included: a stop joins the
// worker at once, a close gives queued bytes at most 500 ms, and either may
// first wait for the other to hand the channel back.
constexpr auto kCallBound = 2s;

enum class Call { xferStop, closePort, openPort, xferStart, setPortParam, dropCall };
constexpr Call kCalls[] = {Call::xferStop,  Call::closePort,    Call::openPort,
                           Call::xferStart, Call::setPortParam, Call::dropCall};

const char* callName(Call c) {
  switch (c) {
    case Call::xferStop: return "XferStop";
    case Call::closePort: return "ClosePort";
    case Call::openPort: return "OpenPort";
    case Call::xferStart: return "XferStart";
    case Call::setPortParam: return "SetPortParam";
    case Call::dropCall: return "DropCall";
  }
  return "?";
}

// The results a call may give here, whatever the other call did: OpenPort
// finds the port open or opens it, XferStart starts or finds one running (or
// the port closed), DropCall closes the port and then finds no telephony.
bool allowedResult(Call c, int result) {
  switch (c) {
    case Call::openPort:
    case Call::xferStart: return result == 0 || result == 1;
    case Call::dropCall: return result == 0;
    default: return result == 1;
  }
}

// The kinds of transfer a round may catch.
enum class Scene { nobodyAnswers, zmodemUpload, zmodemDownload, kermitUpload, kermitDownload };
constexpr Scene kScenes[] = {Scene::nobodyAnswers, Scene::zmodemUpload, Scene::zmodemDownload, Scene::kermitUpload,
                             Scene::kermitDownload};

const char* sceneName(Scene s) {
  switch (s) {
    case Scene::nobodyAnswers: return "nobody answers";
    case Scene::zmodemUpload: return "ZModem upload to rz";
    case Scene::zmodemDownload: return "ZModem download from sz";
    case Scene::kermitUpload: return "Kermit upload to C-Kermit";
    case Scene::kermitDownload: return "Kermit download from C-Kermit";
  }
  return "?";
}

struct Pair {
  Call first;
  Call second;
};
std::string pairName(const Pair& p) { return std::string(callName(p.first)) + "_" + callName(p.second); }
void PrintTo(const Pair& p, std::ostream* os) { *os << pairName(p); }

// Every unordered pair, a call with itself included.
std::vector<Pair> allPairs() {
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < std::size(kCalls); ++i) {
    for (std::size_t j = i; j < std::size(kCalls); ++j) pairs.push_back({kCalls[i], kCalls[j]});
  }
  return pairs;
}

bool kermit(Scene scene) { return scene == Scene::kermitUpload || scene == Scene::kermitDownload; }
// Kermit's stop-and-wait takes longer over the same file: a smaller one keeps
// the rounds as short.
const char* fileOf(Scene scene) { return kermit(scene) ? "small.bin" : "data.bin"; }

// A thread that calls every getter of the channel each millisecond, as a
// user interface would, and checks that each answers at once with a value
// it may give: a documented status, a whole text.
class Poller {
 public:
  Poller() : thread_([this] { run(); }) {}
  ~Poller() {
    quit_.store(true);
    thread_.join();
  }
  // What went wrong, empty when nothing; how many passes it made.
  std::string fault() {
    std::lock_guard<std::mutex> hold(lock_);
    return fault_;
  }
  long passes() const { return passes_.load(); }

 private:
  void note(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock_);
    if (fault_.empty()) fault_ = what;
  }
  static bool wholeText(const char* text, int length, int capacity) {
    if (length < 0 || length >= capacity || static_cast<int>(std::strlen(text)) != length) return false;
    for (int i = 0; i < length; ++i) {
      if (static_cast<unsigned char>(text[i]) < 0x20) return false;
    }
    return true;
  }
  void run() {
    while (!quit_.load()) {
      auto began = Clock::now();
      int xfer = GetXferStatus(kChannel);
      if (!(xfer <= 6 || xfer == 255)) note("GetXferStatus gave " + std::to_string(xfer));
      int port = GetPortStatus(kChannel);
      if (port != 0 && port != 1) note("GetPortStatus gave " + std::to_string(port));
      int line = GetLineStatus(kChannel);
      if (line != 0 && line != 65535) note("GetLineStatus gave " + std::to_string(line));
      char name[100];
      int nameLength = -1;
      if (XferGetCurrFileName(kChannel, name, &nameLength) != 1 || !wholeText(name, nameLength, 100) ||
          (nameLength != 0 && std::strcmp(name, "data.bin") != 0 && std::strcmp(name, "small.bin") != 0)) {
        note("XferGetCurrFileName gave \"" + std::string(name) + "\"");
      }
      int size = XferGetCurrFileSize(kChannel);
      int bytes = XferGetCurrBytes(kChannel);
      if (size < 0 || bytes < 0) note("negative progress " + std::to_string(size) + " " + std::to_string(bytes));
      char text[300];
      int textLength = -1;
      if (GetFeedback(kChannel, text, &textLength) != 1 || !wholeText(text, textLength, 300)) {
        note("GetFeedback gave a broken text of length " + std::to_string(textLength));
      }
      if (GetModemCount() != 0) note("GetModemCount changed");
      // A getter that waited for a call in progress would show here, one
      // that hangs in the child's deadline.
      if (Clock::now() - began > kCallBound) note("the getters took longer than a call may");
      passes_.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  }

  std::atomic<bool> quit_{false};
  std::atomic<long> passes_{0};
  std::mutex lock_;
  std::string fault_;
  std::thread thread_;
};

class SameChannel : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    for (const char* program : {"rz", "sz", "kermit"}) {
      if (!findProgram(program)) GTEST_SKIP() << program << " is not installed";
    }
  }
};

// What one row runs, in its child process.
class Row {
 public:
  explicit Row(const Pair& pair) : pair_(pair) {
    writeFile(from_ / "data.bin", randomBytes(kSize, 7));
    writeFile(from_ / "small.bin", randomBytes(kKermitSize, 8));
    seed_ = stress::stopSeed(0x2CA11 + static_cast<int>(pair.first) * 8 + static_cast<int>(pair.second));
    rng_.seed(seed_);
  }

  void run() {
    SCOPED_TRACE("seed " + std::to_string(seed_) + " (QUILLON_STOP_SEED replays it)");
    ASSERT_EQ(openChannel(kChannel, line_.portA()), "");
    Poller poller;
    // One round first: it makes what the channel keeps for its life (its
    // stop event), so the counts below are those of an idle channel.
    round(Scene::zmodemUpload, -1);
    if (HasFailure()) return;
    threads_ = stress::threadCount();
    descriptors_ = stress::openDescriptors();

    const int perScene = quillon::testing::soakRequested() ? kRounds : kRounds / static_cast<int>(std::size(kScenes));
    int rounds = 0;
    for (int i = 0; i < perScene && !HasFailure(); ++i) {
      for (Scene scene : kScenes) {
        round(scene, rounds++);
        if (HasFailure()) break;
      }
    }
    EXPECT_EQ(poller.fault(), "");
    EXPECT_GT(poller.passes(), rounds) << "the getters were hardly polled";
    // Most rounds must catch the transfer running, or the row shows little.
    EXPECT_GE(caughtRunning_, rounds / 2);
    std::printf("%s and %s: %d rounds, %d of them while the transfer ran; getters polled %ld times\n",
                callName(pair_.first), callName(pair_.second), rounds, caughtRunning_, poller.passes());
    XferStop(kChannel);
    ClosePort(kChannel);
  }

 private:
  static bool HasFailure() { return ::testing::Test::HasFailure(); }

  void setUp(Scene scene) {
    bool upload = scene == Scene::nobodyAnswers || scene == Scene::zmodemUpload || scene == Scene::kermitUpload;
    XferSetParam(kChannel, upload ? XferUpload : XferDownload,
                 kermit(scene) ? XferProtocolKermit : XferProtocolZmodem);
    XferSetWorkDir(kChannel, (upload ? from_ : to_).c_str());
    XferClearAllFiles(kChannel);
    if (upload) XferAddFile(kChannel, fileOf(scene));
  }

  std::unique_ptr<PeerProcess> peer(Scene scene) {
    PeerOptions options;
    switch (scene) {
      case Scene::nobodyAnswers: return nullptr;
      case Scene::zmodemUpload:
        options = lrzsz::peer(lrzsz::zmodemReceive(), line_.pathB(), to_, dir_ / "peer.log");
        break;
      case Scene::zmodemDownload:
        options = lrzsz::peer(lrzsz::zmodemSend({fileOf(scene)}), line_.pathB(), from_, dir_ / "peer.log");
        break;
      case Scene::kermitUpload:
      case Scene::kermitDownload: {
        KermitScript script;
        script.line = line_.pathB();
        script.action = scene == Scene::kermitUpload ? KermitScript::Action::Receive : KermitScript::Action::Send;
        if (scene == Scene::kermitDownload) script.sendNames = {fileOf(scene)};
        // No command for a Kermit at the far end: C-Kermit would send one
        // and then wait 400 ms before its Send-Init.
        script.extraSettings = {"set protocol kermit {} {} {}"};
        options = kermitPeer(writeKermitScript(dir_ / "peer.ksc", script),
                             scene == Scene::kermitUpload ? to_ : from_, dir_ / "peer.log");
        break;
      }
    }
    options.timeout = 60s;
    return std::make_unique<PeerProcess>(options);
  }

  // Waits until the process holds the line's far end open, and a moment
  // more for it to set the line up.
  bool holdsLine(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code readError;
        if (std::filesystem::read_symlink(entry.path(), readError) == line_.pathB()) {
          std::this_thread::sleep_for(20ms);
          return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Waits for the round's moment, drawn by progress rather than time, so
  // that a loaded machine moves nothing: a pause of up to 3 ms after the
  // start (the opening exchange; the whole of an upload nobody answers), a
  // share of the file done, or the transfer's end.
  void reachMoment(Scene scene) {
    unsigned kind = static_cast<unsigned>(rng_() % 10);
    if (kind < 2 || scene == Scene::nobodyAnswers) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng_() % 3000));
      return;
    }
    double share = kind < 9 ? std::uniform_real_distribution<double>(0.02, 0.98)(rng_) : 1.0;
    auto target = static_cast<int>(share * static_cast<double>(sizeOf(scene)));
    auto end = Clock::now() + 3s;
    while (stress::busy(kChannel) && XferGetCurrBytes(kChannel) < target && Clock::now() < end) {
      std::this_thread::sleep_for(100us);
    }
  }
  static std::size_t sizeOf(Scene scene) { return kermit(scene) ? kKermitSize : kSize; }

  // One call on its own thread, released with the other one.
  struct Caller {
    Call call;
    std::chrono::microseconds delay;
    int result = -1;
    Clock::duration took{};
  };
  static int perform(Call c, const std::string& port) {
    switch (c) {
      case Call::xferStop: return XferStop(kChannel);
      case Call::closePort: return ClosePort(kChannel);
      case Call::openPort: return OpenPort(kChannel);
      case Call::xferStart: return XferStart(kChannel);
      case Call::setPortParam: return SetPortParam(kChannel, port.c_str(), 115200, 8, 0, 0, 0, 0, 0);
      case Call::dropCall: return DropCall(kChannel);
    }
    return -1;
  }

  // A round: a transfer starts, and at a random moment of it both calls
  // come at once (each a little late, at random). index < 0: the warm-up.
  void round(Scene scene, int index) {
    SCOPED_TRACE(std::string("round ") + std::to_string(index) + ", " + sceneName(scene));
    setUp(scene);
    std::unique_ptr<PeerProcess> other;
    bool kermitReceives = scene == Scene::kermitUpload;
    if (kermitReceives) {
      // The receiver waits for the Send-Init; one sent before it holds the
      // line would only be asked for again at its time-out.
      other = peer(scene);
      ASSERT_TRUE(holdsLine(other->pid())) << "C-Kermit did not open its line: " << other->logText();
    }
    ASSERT_EQ(XferStart(kChannel), 1) << "the channel was left where XferStart is refused: " << feedback(kChannel);
    if (!kermitReceives) other = peer(scene);
    if (index < 0) {
      // The warm-up transfer runs whole.
      ASSERT_TRUE(stress::waitIdle(kChannel, 30s));
    } else {
      reachMoment(scene);
    }

    std::atomic<int> ready{0};
    Caller callers[2] = {{pair_.first, std::chrono::microseconds(rng_() % 1500)},
                         {pair_.second, std::chrono::microseconds(rng_() % 1500)}};
    const bool busyBefore = stress::busy(kChannel);
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        std::this_thread::sleep_for(callers[i].delay);
        auto began = Clock::now();
        callers[i].result = perform(callers[i].call, line_.portA());
        callers[i].took = Clock::now() - began;
      });
    }
    for (auto& t : threads) t.join();
    if (busyBefore) ++caughtRunning_;
    for (const Caller& c : callers) {
      EXPECT_LT(c.took, kCallBound) << callName(c.call) << " did not return in time";
      EXPECT_TRUE(allowedResult(c.call, c.result)) << callName(c.call) << " gave " << c.result;
    }

    // The application ends what may still run and opens the port again if
    // it was closed or marked closed; then nothing is left behind.
    auto stopping = Clock::now();
    EXPECT_EQ(XferStop(kChannel), 1);
    EXPECT_LT(Clock::now() - stopping, kCallBound);
    EXPECT_FALSE(stress::busy(kChannel));
    EXPECT_TRUE(stress::threadsGone(kChannel));
    other.reset();
    if (GetPortStatus(kChannel) == 0) {
      ASSERT_EQ(OpenPort(kChannel), 1) << feedback(kChannel);
    }
    feedback(-1);
    if (index >= 0) {
      EXPECT_EQ(stress::settledThreadCount(threads_), threads_) << "a thread was left behind";
      EXPECT_EQ(stress::openDescriptors(), descriptors_) << "a descriptor was left behind";
    }
    childAlive();
  }

  Pair pair_;
  TempDir dir_{"quillon-two"};
  std::filesystem::path from_ = dir_.subdir("from");
  std::filesystem::path to_ = dir_.subdir("to");
  LineSim line_;
  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  int threads_ = 0;
  int descriptors_ = 0;
  int caughtRunning_ = 0;
};

TEST_P(SameChannel, PairsAtRandomMoments) {
  const Pair pair = GetParam();
  EXPECT_TRUE(runInChild([&] { Row(pair).run(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(TwoCallers, SameChannel, ::testing::ValuesIn(allPairs()),
                         [](const auto& info) { return pairName(info.param); });

}  // namespace
}  // namespace quillon::test
