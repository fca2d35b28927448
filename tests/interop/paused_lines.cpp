// Lines that pause. A receiver that stops reading for a while (its disk,
// XOFF, CTS held low) costs time and nothing else: every protocol, both
// ways, against the real peers and the library itself, arrives whole. One
// that never reads again ends in the usual give-up; a stop during a pause
// acts at once and lets nothing more out; a line that vanishes ends the
// transfer at once with a message that says so.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "QuillonWin32.h"
#include "interop/soak.h"
#include "interop/stop_watch.h"
#include "platform/thread.h"
#include "quillon_test/kermit_script.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/soak_requested.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/library.h"

namespace quillon::test::soak {

void PrintTo(const Scenario& s, std::ostream* os);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using stress::openDescriptors;
using stress::settledThreadCount;
using stress::threadCount;

constexpr const char* kGiveUpText = "Maximum timeouts reached, action terminated.";

bool busy(int ch) { return channelTable().channels[ch].xfer.busy.load() != 0; }

std::string nameOf(const Scenario& s) {
  std::string name = std::string(s.label) + "_" + roleName(s.role) + "_" + peerName(s.peer);
  for (char& c : name) {
    if (c == '-' || c == '+') c = '_';
  }
  return name;
}

// QUILLON_SOAK_KEEP=DIR keeps the folder of a run that went wrong.
void keepFaultyRun(const fs::path& runDir) {
  const char* keep = std::getenv("QUILLON_SOAK_KEEP");
  if (keep == nullptr || *keep == '\0') return;
  fs::path to = fs::path(keep) / runDir.parent_path().filename() / runDir.filename();
  fs::create_directories(to);
  fs::copy(runDir, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

bool peerMissing(const Scenario& s) {
  if (s.peer == Peer::lrzsz) return !findProgram("sz") || !findProgram("rz");
  if (s.peer == Peer::ckermit) return !findProgram("kermit");
  return false;
}

// rx and rb count a time-out as one of their ten errors and time out every
// 5 s inside a block, whatever -t says: a pause of 30 s in the middle of a
// 1K block at 115200 uses six, and the block's rest and its copies arriving
// after it take the others. sb -k against rb fails the same way on the same
// line (measured); 128-byte blocks, full speed and shorter pauses pass.
// Where the pause falls against their clock decides it, so there either
// ending is right: the file whole, or the peer's own give-up, told as such.
bool beyondRxAndRb(const Scenario& s, const RunSpec& plan) {
  bool oneK = s.protocol >= 2 && s.protocol <= 4;
  return s.peer == Peer::lrzsz && s.role == Role::send && oneK && plan.pauseMs >= 30000 && plan.baud == 115200;
}

class PausedLine : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (peerMissing(GetParam())) GTEST_SKIP() << "the peer is not installed";
  }
  void TearDown() override {
    for (int ch = 0; ch < kChannelCount; ++ch) ClosePort(ch);
    platform::setTimeScale(1);
  }
  TempDir dir_{"quillon-paused"};
};

// Pauses of 2, 10 and 30 s, at full speed and at 115200 baud, in real time
// (QUILLON_PAUSE_ONLY=MS@BAUD runs one of them, QUILLON_SOAK_KEEP=DIR keeps
// the folder of a run that went wrong):
// the longest is past the first watchdog flag of either side but far from
// a give-up, so nothing may end and nothing may be lost. The 30 s pauses
// are the long form (QUILLON_SOAK=1); without it a flag during a pause is
// still met, in scaled time, by Soak.PausesAtRandomPointsLoseNothing.
TEST_P(PausedLine, APauseOf2_10Or30SecondsCostsTimeAndNothingElse) {
  const Scenario& s = GetParam();
  struct Shape {
    std::uint64_t pauseMs;
    std::uint64_t baud;
  };
  const Shape shapes[] = {{2000, 0}, {10000, 0}, {30000, 0}, {2000, 115200}, {10000, 115200}, {30000, 115200}};
  std::vector<RunSpec> plans;
  std::vector<std::string> labels;
  const char* only = std::getenv("QUILLON_PAUSE_ONLY");
  for (const Shape& shape : shapes) {
    if (only != nullptr && *only != '\0') {
      if (std::string(only) != std::to_string(shape.pauseMs) + "@" + std::to_string(shape.baud)) continue;
    } else if (shape.pauseMs >= 30000 && !quillon::testing::soakRequested()) {
      continue;
    }
    labels.push_back(std::to_string(shape.pauseMs / 1000) + " s at " +
                     (shape.baud == 0 ? std::string("full speed") : std::to_string(shape.baud)));
    RunSpec plan{s, Fault::pause, 11, 0, dir_.subdir("p" + std::to_string(plans.size()))};
    plan.pauseMs = shape.pauseMs;
    plan.baud = shape.baud;
    plans.push_back(plan);
  }
  std::vector<Verdict> verdicts = runAllAtOnce(plans);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Verdict& v = verdicts[i];
    bool beyondThePeer = beyondRxAndRb(s, plans[i]);
    bool peerGaveUp = beyondThePeer && v.kind == Verdict::Kind::honestFailure;
    bool asItMustEnd = v.kind == Verdict::Kind::intact || peerGaveUp;
    if (!asItMustEnd) keepFaultyRun(plans[i].dir);
    EXPECT_TRUE(asItMustEnd) << nameOf(s) << ", a pause of " << labels[i] << ": "
                             << (v.why.empty() ? v.detail : v.why);
    // There the far end gives up on its own and says so; the library ends
    // because it was told to.
    if (peerGaveUp) {
      EXPECT_NE(v.detail.find("File-Transfer is aborted."), std::string::npos) << v.detail;
    }
    std::printf("%s, pause %s: %s\n", nameOf(s).c_str(), labels[i].c_str(),
                v.kind == Verdict::Kind::intact ? "intact"
                : peerGaveUp                    ? "the peer gave up, as it does against its own sender"
                                                : "NOT INTACT");
  }
}

const Scenario kScenarios[] = {
    {"xmodem", 0, Role::both, Peer::library},     {"xmodem-crc", 1, Role::both, Peer::library},
    {"xmodem-1k", 2, Role::both, Peer::library},  {"ymodem", 3, Role::both, Peer::library},
    {"ymodem-g", 4, Role::both, Peer::library},   {"zmodem", 5, Role::both, Peer::library},
    {"kermit", 6, Role::both, Peer::library},     {"xmodem", 0, Role::send, Peer::lrzsz},
    {"xmodem", 0, Role::receive, Peer::lrzsz},    {"xmodem-crc", 1, Role::send, Peer::lrzsz},
    {"xmodem-crc", 1, Role::receive, Peer::lrzsz}, {"xmodem-1k", 2, Role::send, Peer::lrzsz},
    {"xmodem-1k", 2, Role::receive, Peer::lrzsz}, {"ymodem", 3, Role::send, Peer::lrzsz},
    {"ymodem", 3, Role::receive, Peer::lrzsz},
    // rb asks with 'C': the YModem-G sender then runs as YModem.
    {"ymodem-g", 4, Role::send, Peer::lrzsz},     {"ymodem-g", 4, Role::receive, Peer::lrzsz},
    {"zmodem", 5, Role::send, Peer::lrzsz},       {"zmodem", 5, Role::receive, Peer::lrzsz},
    {"kermit", 6, Role::send, Peer::ckermit},     {"kermit", 6, Role::receive, Peer::ckermit},
};

INSTANTIATE_TEST_SUITE_P(Runs, PausedLine, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return nameOf(info.param); });

// Two channels of the library on the ends of a line simulator, the sender on
// end A; every protocol of the family in turn.
struct Pair {
  int sender;
  int receiver;
  std::unique_ptr<LineSim> line;
  std::vector<SentFile> files;
  fs::path to;
};

const int kProtocols[] = {0, 1, 2, 3, 4, 5, 6};

// Starts a pair on slot (channels 2 slot and 2 slot + 1), the receiver
// first where it waits for the sender's first word.
Pair startPair(int slot, int protocol, const LineSimOptions& options, const fs::path& dir) {
  Pair p{2 * slot, 2 * slot + 1, std::make_unique<LineSim>(options), filesFor(protocol, 7), dir / "to"};
  fs::path from = dir / "from";
  fs::create_directories(from);
  fs::create_directories(p.to);
  for (const SentFile& f : p.files) writeFile(from / f.name, f.content);
  std::string error = openChannel(p.sender, p.line->portA()) + openChannel(p.receiver, p.line->portB());
  bool receiverFirst = protocol >= 5;
  if (error.empty() && receiverFirst) error = startDownload(p.receiver, protocol, p.to, p.files);
  if (error.empty()) error = startUpload(p.sender, protocol, from, p.files);
  if (error.empty() && !receiverFirst) error = startDownload(p.receiver, protocol, p.to, p.files);
  EXPECT_EQ(error, "") << "protocol " << protocol;
  return p;
}

std::size_t totalBytes(const std::vector<SentFile>& files) {
  std::size_t n = 0;
  for (const SentFile& f : files) n += f.content.size();
  return n;
}

// Waits for the channel's transfer to end; false when it is still running.
bool ends(int ch, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (busy(ch)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class PausedLinePairs : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int ch = 0; ch < kChannelCount; ++ch) ClosePort(ch);
    platform::setTimeScale(1);
  }
  TempDir dir_{"quillon-paused"};
};

// A real receiver that stops for good (SIGSTOP, as a machine that hangs):
// it neither reads nor says anything more. The library's sender waits for
// it as for an answer and gives up when the watchdog does (120 s of engine
// time, 6 s here), with its text and status 1. Nothing hangs and nothing
// of the transfers stays.
struct Frozen {
  int channel;
  int protocol;
  std::unique_ptr<LineSim> line;
  std::unique_ptr<PeerProcess> peer;
  bool stopped = false;
};

PeerOptions receiverFor(int protocol, const LineSim& line, const std::vector<SentFile>& files, const fs::path& dir) {
  if (protocol == 6) {
    KermitScript script;
    script.line = line.pathB();
    script.action = KermitScript::Action::Receive;
    return kermitPeer(writeKermitScript(dir / "peer.ksc", script), dir / "to", dir / "peer.log");
  }
  std::vector<std::string> argv = protocol <= 2   ? lrzsz::xmodemReceive(files[0].name, protocol != 0)
                                  : protocol <= 4 ? lrzsz::ymodemReceive()
                                                  : lrzsz::zmodemReceive();
  return lrzsz::peer(argv, line.pathB(), dir / "to", dir / "peer.log");
}

TEST_F(PausedLinePairs, AReceiverThatStopsForGoodEndsInTheUsualGiveUp) {
  if (!findProgram("rz") || !findProgram("kermit")) GTEST_SKIP() << "the peers are not installed";
  platform::setTimeScale(20);
  // A channel's stop event is made at its first transfer and kept for the
  // life of the library: it is not part of what a transfer leaves.
  for (int ch = 0; ch < static_cast<int>(std::size(kProtocols)); ++ch) {
    platform::ensureEvent(channelTable().channels[ch].xfer.stopEvent);
  }
  const int threads = threadCount();
  const int descriptors = openDescriptors();
  std::vector<Frozen> runs;
  for (int protocol : kProtocols) {
    fs::path dir = dir_.subdir("p" + std::to_string(protocol));
    std::vector<SentFile> files = filesFor(protocol, 7);
    fs::create_directories(dir / "from");
    fs::create_directories(dir / "to");
    for (const SentFile& f : files) writeFile(dir / "from" / f.name, f.content);
    LineSimOptions paced;
    paced.baud = 115200;  // so that the receiver stops in the middle of its file
    Frozen run{static_cast<int>(runs.size()), protocol, std::make_unique<LineSim>(paced), nullptr};
    ASSERT_EQ(openChannel(run.channel, run.line->portA()), "");
    // The XModem family's sender waits for its receiver; a Kermit receiver
    // for its sender.
    if (protocol != 6) {
      ASSERT_EQ(startUpload(run.channel, protocol, dir / "from", files), "");
    }
    run.peer = std::make_unique<PeerProcess>(receiverFor(protocol, *run.line, files, dir));
    if (protocol == 6) {
      std::this_thread::sleep_for(500ms);  // C-Kermit opens its line
      ASSERT_EQ(startUpload(run.channel, protocol, dir / "from", files), "");
    }
    runs.push_back(std::move(run));
  }
  // Each receiver stops once some of its file has gone out.
  auto end = Clock::now() + 20s;
  for (bool all = false; !all && Clock::now() < end; std::this_thread::sleep_for(2ms)) {
    all = true;
    for (Frozen& run : runs) {
      if (!run.stopped && channelTable().channels[run.channel].progress.currentBytes.load() >= 4096) {
        ::kill(run.peer->pid(), SIGSTOP);
        run.stopped = true;
      }
      all = all && run.stopped;
    }
  }
  for (Frozen& run : runs) {
    SCOPED_TRACE("protocol " + std::to_string(run.protocol));
    EXPECT_TRUE(run.stopped) << "the transfer never got going";
    // Six flags of the engine's time, and room for a loaded machine.
    EXPECT_TRUE(ends(run.channel, 15s)) << "the sender still waits";
    EXPECT_EQ(GetXferStatus(run.channel), XferStatusFailed);
    EXPECT_EQ(feedback(run.channel), kGiveUpText);
    ClosePort(run.channel);
    run.peer->kill();
    run.peer->wait(5s);
  }
  runs.clear();  // the line simulators and the peers' copiers go
  EXPECT_EQ(settledThreadCount(threads, 2000ms), threads);
  EXPECT_EQ(openDescriptors(), descriptors);
}

// The bytes that came out of end A (the sender's port) after a moment, from
// the simulator's trace; -1 when there is no trace.
long bytesOutOfAAfter(const fs::path& trace, Clock::time_point moment) {
  std::ifstream in(trace);
  if (!in) return -1;
  long long since = std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
  long n = 0;
  long long t = 0;
  std::string side, kind;
  long count = 0;
  while (in >> t >> side >> kind >> count) {
    if (side == "A" && kind == "r" && t > since) n += count;
  }
  return n;
}

// XferStop while the line towards the receiver is paused and the sender's
// writes wait: it returns at once, and once the line moves again nothing
// more comes out of the sender's port than the system's own buffer of a
// pseudo-terminal held (the bytes already on their way, as in a UART's
// queue at the far end): not the port's 32 KiB, not another block.
TEST_F(PausedLinePairs, AStopDuringAPauseActsAtOnceAndLetsNothingMoreOut) {
  for (int protocol : kProtocols) {
    SCOPED_TRACE("protocol " + std::to_string(protocol));
    fs::path dir = dir_.subdir("p" + std::to_string(protocol));
    LineSimOptions o;
    o.pauseAfter = {totalBytes(filesFor(protocol, 7)) * 4 / 10};
    o.pauseMs = 3000;
    o.pauseDirection = "a2b";
    o.extraArgs = {"--trace", (dir / "line.trace").string()};
    Pair p = startPair(0, protocol, o, dir);
    // Well into the pause: the line is full and the sender waits.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(busy(p.sender));
    auto before = Clock::now();
    XferStop(p.sender);
    auto stopped = Clock::now();
    EXPECT_LT(stopped - before, 2s);
    EXPECT_FALSE(busy(p.sender));
    // The pause ends; whatever the line still carries arrives.
    std::this_thread::sleep_for(2500ms);
    XferStop(p.receiver);
    ClosePort(p.receiver);
    ClosePort(p.sender);
    p.line->stop();
    long after = bytesOutOfAAfter(dir / "line.trace", stopped);
    EXPECT_GE(after, 0);
    EXPECT_LE(after, 4096) << "bytes that left the stopped sender's port after XferStop";
  }
}

// The line simulator is killed in the middle of a transfer: both ends of
// every protocol learn at once that their line is gone and say so.
TEST_F(PausedLinePairs, ALineThatVanishesEndsTheTransferAtOnceAndSaysSo) {
  for (int protocol : kProtocols) {
    SCOPED_TRACE("protocol " + std::to_string(protocol));
    LineSimOptions o;
    o.baud = 115200;  // slow enough to be killed in the middle
    Pair p = startPair(0, protocol, o, dir_.subdir("p" + std::to_string(protocol)));
    auto end = Clock::now() + 10s;
    while (channelTable().channels[p.receiver].progress.currentBytes.load() < 4096 && Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(busy(p.sender) && busy(p.receiver)) << "the transfer ended before the line went";
    ::kill(p.line->pid(), SIGKILL);
    EXPECT_TRUE(ends(p.sender, 2s)) << "the sender waits on a line that is gone";
    EXPECT_TRUE(ends(p.receiver, 2s)) << "the receiver waits on a line that is gone";
    for (int ch : {p.sender, p.receiver}) {
      EXPECT_EQ(GetXferStatus(ch), XferStatusFailed) << "channel " << ch;
      std::string port = channelTable().channels[ch].settings.portName;
      EXPECT_EQ(feedback(ch), "The port " + port + " stopped answering: the device is gone or the line was closed.");
    }
    ClosePort(p.sender);
    ClosePort(p.receiver);
    p.line->stop();
  }
}

}  // namespace
}  // namespace quillon::test::soak
