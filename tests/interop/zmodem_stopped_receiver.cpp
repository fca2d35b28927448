// A ZModem receiver whose process stops for a while (SIGSTOP) in the middle
// of an upload and then goes on. Unlike a line that pauses, the receiver's
// own clock runs on: when it wakes it times out, asks for a position, and
// must meet the sender's new ZDATA header next, not the stream the sender
// had queued before it asked. (QUILLON_STOP_TRACE=DIR keeps each line's
// trace, with the bytes, to see who asked for what and when.)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/soak_requested.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/library.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the line and the receiver's side hold besides the ptys: a UART's and
// a driver's worth. Behind a simulator that queues a megabyte and a relay of
// a few hundred kilobytes, more would wait than rz hunts through for a
// header after it asks for a position (about 20 KB each of its twenty
// tries, on a socket): no sender could repair that.
constexpr std::uint64_t kLineHolds = 4096;

enum class Receiver { rz, library };

struct Stop {
  Receiver receiver;
  std::uint64_t pauseMs;
  std::uint64_t baud;  // 0: full speed
};

std::string describe(const Stop& r) {
  return std::string(r.receiver == Receiver::rz ? "rz" : "quillon") + " stopped " + std::to_string(r.pauseMs / 1000) +
         " s at " + (r.baud == 0 ? std::string("full speed") : std::to_string(r.baud));
}

// What the receiver has written so far (quillon keeps it in a folder of its
// own inside the receive folder until the end).
std::uint64_t receivedBytes(const fs::path& to) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(to, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

int waitForEnd(int channel, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end && channelTable().channels[channel].xfer.busy.load() != 0) std::this_thread::sleep_for(10ms);
  return GetXferStatus(channel);
}

// One upload on channel ch to a receiver that is stopped part way; empty
// when the file arrived whole and both ends ended as they should.
std::string runOnce(int ch, const Stop& r, const fs::path& dir, std::uint64_t seed) {
  fs::path from = dir / "from";
  fs::path to = dir / "to";
  fs::create_directories(from);
  fs::create_directories(to);
  // About six seconds of line time at 115200, several times what the
  // buffers between the ends hold at full speed.
  std::size_t size = r.baud == 0 ? 8u << 20 : 64u << 10;
  test::Bytes content = test::randomBytes(size, seed);
  test::writeFile(from / "f.bin", content);
  test::LineSimOptions line;
  line.baud = r.baud;
  line.queueLimit = kLineHolds;
  if (const char* trace = std::getenv("QUILLON_STOP_TRACE")) {
    line.extraArgs = {"--trace", (fs::path(trace) / ("line" + std::to_string(ch) + ".trace")).string(),
                      "--trace-data"};
  }
  test::LineSim sim(line);
  std::string error = test::openChannel(ch, sim.portA());
  if (!error.empty()) return "open: " + error;
  std::vector<std::string> argv = test::lrzsz::zmodemReceive();
  if (r.receiver == Receiver::library) argv = {QUILLON_CLI_PATH, "receive", "--stdio", "-q", "-y", "--dir", "."};
  auto options = test::lrzsz::peer(argv, sim.pathB(), to, dir / "peer.log");
  options.timeout = 180s;
  options.relayLimit = kLineHolds;
  XferSetParam(ch, XferUpload, XferProtocolZmodem);
  XferSetWorkDir(ch, from.c_str());
  XferClearAllFiles(ch);
  XferAddFile(ch, "f.bin");
  if (XferStart(ch) != 1) return "start: " + test::feedback(ch);
  test::PeerProcess peer(options);
  // Stopped once a quarter of the file is on the receiver's disk: the
  // sender's count runs ahead of it by what the line holds.
  auto end = Clock::now() + 30s;
  while (receivedBytes(to) < size / 4 && Clock::now() < end && channelTable().channels[ch].xfer.busy.load() != 0) {
    std::this_thread::sleep_for(1ms);
  }
  const bool midway = channelTable().channels[ch].xfer.busy.load() != 0 && receivedBytes(to) < size;
  ::kill(peer.pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(r.pauseMs));
  ::kill(peer.pid(), SIGCONT);
  int status = waitForEnd(ch, 150s);
  std::string sent = test::feedback(ch);
  auto code = peer.wait(20s);
  ClosePort(ch);
  std::string why;
  if (!midway) why += "the receiver was not stopped in the middle of the file; ";
  if (status != XferStatusComplete) why += "the sender ended with status " + std::to_string(status) + " (" + sent + "); ";
  if (!code || *code != 0) why += "the receiver ended with " + (code ? std::to_string(*code) : "nothing") + "; ";
  if (!fs::exists(to / "f.bin") || test::readFile(to / "f.bin") != content) why += "the file is not whole; ";
  if (!why.empty()) why += "receiver's log: " + peer.logText();
  return why;
}

class ZmodemStoppedReceiver : public ::testing::TestWithParam<Receiver> {
 protected:
  void SetUp() override {
    if (GetParam() == Receiver::rz && !test::findProgram("rz")) GTEST_SKIP() << "lrzsz is not installed";
  }
  void TearDown() override {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      XferStop(ch);
      ClosePort(ch);
    }
  }
  test::TempDir dir_{"zmodem-stopped"};
};

// Stops of 2 and 10 s (and 30 s in the soak), at full speed and at 115200
// baud: every run arrives whole. Runs go side by side, one channel each.
TEST_P(ZmodemStoppedReceiver, EveryRunArrivesWhole) {
  // The long form (20 runs a row, and the 30 s stops) only in the soak.
  const bool soak = testing::soakRequested();
  const int runsPerRow = soak ? 20 : 3;
  std::vector<Stop> rows;
  for (std::uint64_t pause : {2000u, 10000u, 30000u}) {
    if (pause == 30000 && !soak) continue;
    for (std::uint64_t baud : {0u, 115200u}) rows.push_back({GetParam(), pause, baud});
  }
  struct Job {
    Stop stop;
    int index;
    std::string why;
  };
  std::vector<Job> jobs;
  for (const Stop& r : rows) {
    for (int i = 0; i < runsPerRow; ++i) jobs.push_back({r, i, {}});
  }
  std::size_t next = 0;
  while (next < jobs.size()) {
    std::vector<std::thread> threads;
    for (int ch = 0; ch < kChannelCount && next < jobs.size(); ++ch, ++next) {
      Job& job = jobs[next];
      fs::path dir = dir_.subdir("run" + std::to_string(next));
      threads.emplace_back([&job, ch, dir, seed = next] { job.why = runOnce(ch, job.stop, dir, 100 + seed); });
    }
    for (std::thread& t : threads) t.join();
  }
  for (const Job& job : jobs) {
    EXPECT_EQ(job.why, "") << describe(job.stop) << ", run " << job.index;
    std::printf("%s, run %d: %s\n", describe(job.stop).c_str(), job.index, job.why.empty() ? "intact" : "NOT INTACT");
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, ZmodemStoppedReceiver, ::testing::Values(Receiver::rz, Receiver::library),
                         [](const auto& info) { return std::string(info.param == Receiver::rz ? "Rz" : "Library"); });

}  // namespace
}  // namespace quillon
