// ZModem between the library and lrzsz, and between two channels of the
// library, over the line simulator: clean lines, noisy lines and cut lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "platform/serial_port.h"
#include "platform/thread.h"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/library.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

struct TestFile {
  std::string name;
  std::size_t size;
};

// An empty file, 1 MiB with every byte value, and a small one.
const std::vector<TestFile> kBatch = {{"empty.txt", 0}, {"random.bin", 1 << 20}, {"notes.txt", 3000}};

// Each file gets a date of its own long past, so that a received file that
// only took the time of its reception shows.
void makeFiles(const fs::path& dir, const std::vector<TestFile>& files, std::uint64_t seed) {
  for (const TestFile& f : files) {
    test::writeFile(dir / f.name, test::randomBytes(f.size, seed));
    auto date = std::chrono::sys_seconds{std::chrono::seconds{1000000000 + 86400 * static_cast<std::int64_t>(seed++)}};
    fs::last_write_time(dir / f.name, fs::file_time_type::clock::from_sys(date));
  }
}

std::int64_t modifiedTime(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

// Waits until the channel's worker has ended; its final status.
int waitForEnd(int channel, std::chrono::milliseconds limit) {
  test::transferEnded(channel, limit);
  return GetXferStatus(channel);
}

void startReceive(int channel, const fs::path& dir) {
  XferSetParam(channel, XferDownload, XferProtocolZmodem);
  XferSetWorkDir(channel, dir.c_str());
  ASSERT_EQ(XferStart(channel), 1) << test::feedback(channel);
}

void startSend(int channel, const fs::path& dir, const std::vector<std::string>& names) {
  XferSetParam(channel, XferUpload, XferProtocolZmodem);
  XferSetWorkDir(channel, dir.c_str());
  XferClearAllFiles(channel);
  for (const std::string& n : names) XferAddFile(channel, n.c_str());
  ASSERT_EQ(XferStart(channel), 1) << test::feedback(channel);
}

std::vector<std::string> namesOf(const std::vector<TestFile>& files) {
  std::vector<std::string> names;
  for (const TestFile& f : files) names.push_back(f.name);
  return names;
}

class ZmodemInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::findProgram("sz") || !test::findProgram("rz")) GTEST_SKIP() << "lrzsz is not installed";
    from_ = tmp_.subdir("from");
    to_ = tmp_.subdir("to");
  }
  void TearDown() override {
    for (int c = 0; c < 8; ++c) {
      XferStop(c);
      ClosePort(c);
    }
    platform::setTimeScale(1);
  }

  void openLine(const test::LineSimOptions& options = {}) {
    sim_ = std::make_unique<test::LineSim>(options);
    ASSERT_EQ(test::openChannel(0, sim_->portA()), "");
  }
  std::unique_ptr<test::PeerProcess> peer(std::vector<std::string> argv, const fs::path& dir,
                                          bool lineFlowsAfterExit = false) {
    auto options = test::lrzsz::peer(std::move(argv), sim_->pathB(), dir, tmp_ / "peer.log");
    options.timeout = std::chrono::seconds(120);
    options.lineFlowsAfterExit = lineFlowsAfterExit;
    return std::make_unique<test::PeerProcess>(options);
  }
  // The files arrived whole and with their dates (to the second), whichever
  // end sent them.
  void expectSameFiles(const std::vector<TestFile>& files, const fs::path& sent, const fs::path& received,
                       const std::vector<std::string>& receivedNames = {}) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string name = receivedNames.empty() ? files[i].name : receivedNames[i];
      EXPECT_TRUE(test::filesEqual(sent / files[i].name, received / name)) << name;
      EXPECT_EQ(modifiedTime(received / name), modifiedTime(sent / files[i].name)) << name << ": its date";
    }
  }

  test::TempDir tmp_{"zmodem-interop"};
  fs::path from_;
  fs::path to_;
  std::unique_ptr<test::LineSim> sim_;
};

TEST_F(ZmodemInterop, DownloadFromSz) {
  std::vector<TestFile> files = kBatch;
  files[2].name = "Notes.TXT";  // the receiver keeps the name as sent
  makeFiles(from_, files, 1);
  openLine();
  startReceive(0, to_);
  auto sz = peer(test::lrzsz::zmodemSend(namesOf(files)), from_);
  EXPECT_EQ(waitForEnd(0, std::chrono::seconds(60)), 6) << test::feedback(0);
  EXPECT_EQ(sz->wait(std::chrono::seconds(10)), 0) << sz->logText();
  expectSameFiles(files, from_, to_);
}

TEST_F(ZmodemInterop, UploadToRz) {
  std::vector<TestFile> files = kBatch;
  files[2].name = "Notes\\Today.TXT";  // goes out as notes/today.txt
  makeFiles(from_, files, 2);
  fs::create_directory(to_ / "notes");
  openLine();
  startSend(0, from_, namesOf(files));
  auto rz = peer(test::lrzsz::zmodemReceive(), to_);
  EXPECT_EQ(waitForEnd(0, std::chrono::seconds(60)), 6) << test::feedback(0);
  EXPECT_EQ(rz->wait(std::chrono::seconds(10)), 0) << rz->logText();
  expectSameFiles(files, from_, to_, {"empty.txt", "random.bin", "notes/today.txt"});
}

// sz started first: its one ZRQINIT is gone by the time the library's
// receiver starts (sz repeats it only after 20 s). The receiver speaks
// first, so sz starts at once.
TEST_F(ZmodemInterop, DownloadFromSzWhoseInvitationWasMissed) {
  std::vector<TestFile> files = {{"late.bin", 50000}};
  makeFiles(from_, files, 3);
  openLine();
  auto sz = peer(test::lrzsz::zmodemSend(namesOf(files)), from_);
  platform::SerialPort& port = channelTable().channels[0].portState.port;
  // "rz\r" and a hex ZRQINIT with its CR, LF and XON.
  ASSERT_TRUE(test::waitUntil([&] { return platform::inputCount(port) >= 24; }));
  platform::purgeInput(port);  // the invitation, unheard
  auto began = std::chrono::steady_clock::now();
  startReceive(0, to_);
  EXPECT_EQ(waitForEnd(0, std::chrono::seconds(60)), 6) << test::feedback(0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10))
      << "sz had to repeat its invitation";
  EXPECT_EQ(sz->wait(std::chrono::seconds(10)), 0) << sz->logText();
  expectSameFiles(files, from_, to_);
}

// lrzsz stopped by a signal sends its cancel, ten CAN and ten backspaces:
// the library's end stops at once with the message, instead of waiting out
// its time-outs. The line is slow enough that the transfer is still running.
// (sz ignores Ctrl-C while it sends; SIGTERM stops it.) The line goes on
// taking bytes after the peer has died, as a serial line does: behind a
// relay that let go of the pty, the library's writes would wait for room
// that never comes, and the cancel in its input would be read only at the
// give-up.
//
// Not covered here, and not handled: a line that takes nothing (hardware
// flow control held by a dead peer) keeps a streaming sender in its write,
// which sees a cancel behind it only when the write gives up.
TEST_F(ZmodemInterop, LrzszThatIsInterruptedEndsTheLibrarysSideAtOnce) {
  struct Case {
    const char* name;
    bool libraryReceives;
    int signal;
  };
  for (const Case& c : {Case{"SzTerminated", true, SIGTERM}, Case{"RzInterrupted", false, SIGINT}}) {
    SCOPED_TRACE(c.name);
    bool libraryReceives = c.libraryReceives;
    fs::path from = tmp_.subdir(libraryReceives ? "sz-from" : "lib-from");
    fs::path to = tmp_.subdir(libraryReceives ? "lib-to" : "rz-to");
    std::vector<TestFile> files = {{"long.bin", 4 << 20}};
    makeFiles(from, files, 4);
    test::LineSimOptions line;
    line.baud = 2000000;
    sim_ = std::make_unique<test::LineSim>(line);
    ASSERT_EQ(test::openChannel(0, sim_->portA()), "");
    std::unique_ptr<test::PeerProcess> other;
    if (libraryReceives) {
      startReceive(0, to);
      other = peer(test::lrzsz::zmodemSend(namesOf(files)), from);
    } else {
      startSend(0, from, namesOf(files));
      other = peer(test::lrzsz::zmodemReceive(), to, true);
    }
    test::waitUntil([] { return XferGetCurrBytes(0) >= 100000; });
    ASSERT_GE(XferGetCurrBytes(0), 100000) << test::feedback(0);
    kill(other->pid(), c.signal);
    auto interrupted = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForEnd(0, std::chrono::seconds(60)), 1);
    // The cancel comes behind what the line still holds (the simulator
    // queues up to a megabyte, five seconds at this speed, and longer on a
    // loaded machine): "at once" is long before the two-minute give-up.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(30));
    EXPECT_EQ(test::feedback(0), "File-Transfer is aborted.");
    EXPECT_EQ(other->wait(std::chrono::seconds(10)), 128 + c.signal) << other->logText();
    XferStop(0);
    ClosePort(0);
  }
}

// rz whose disk is full (a file-size limit here) finds out when it closes
// the file and sends its cancel: the library's sender stops at once with the
// message instead of waiting two minutes for a ZRINIT.
TEST_F(ZmodemInterop, UploadToRzWhoseDiskIsFullEndsAtOnce) {
  std::vector<TestFile> files = {{"too-big.bin", 2 << 20}};
  makeFiles(from_, files, 8);
  openLine();
  startSend(0, from_, namesOf(files));
  // Only rz gets the limit (it is inherited when it starts), and it gets
  // an error instead of the signal.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  auto rz = peer(test::lrzsz::zmodemReceive(), to_);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(waitForEnd(0, std::chrono::seconds(20)), 1);
  EXPECT_EQ(test::feedback(0), "File-Transfer is aborted.");
  EXPECT_NE(rz->wait(std::chrono::seconds(10)), 0) << rz->logText();
}

// The library gives up on one end (a file it cannot create, a file too large
// to send) with its abort: the other end stops at once, not 120 s later.
TEST_F(ZmodemInterop, LibraryThatGivesUpEndsTheOtherLibraryAtOnce) {
  struct Case {
    const char* name;
    bool receiverFails;
  };
  for (const Case& c : {Case{"ReceiverCannotCreateTheFile", true}, Case{"SenderRefusesATooLargeFile", false}}) {
    SCOPED_TRACE(c.name);
    fs::path from = tmp_.subdir(std::string(c.name) + "-from");
    fs::path to = tmp_.subdir(std::string(c.name) + "-to");
    std::vector<TestFile> files = {{"blocked.bin", 5000}};
    makeFiles(from, files, 6);
    if (c.receiverFails) {
      fs::create_directory(to / "blocked.bin");  // a folder where the file should go
    } else {
      fs::resize_file(from / "blocked.bin", 0x80000000ull);  // sparse: 2 GiB, no disk space
    }
    sim_ = std::make_unique<test::LineSim>();
    ASSERT_EQ(test::openChannel(0, sim_->portA()), "");
    ASSERT_EQ(test::openChannel(1, sim_->portB()), "");
    startReceive(1, to);
    startSend(0, from, namesOf(files));
    int failing = c.receiverFails ? 1 : 0;
    int other = 1 - failing;
    EXPECT_EQ(waitForEnd(failing, std::chrono::seconds(10)), 1);
    EXPECT_EQ(waitForEnd(other, std::chrono::seconds(10)), 1) << "the other end waited on";
    EXPECT_EQ(test::feedback(other), "File-Transfer is aborted.");
    for (int ch : {0, 1}) {
      XferStop(ch);
      ClosePort(ch);
    }
  }
}

// Two channels of the library on one line each, all at once.
void runPairs(int pairs, const test::TempDir& tmp, const std::vector<test::LineSimOptions>& lines,
              std::chrono::seconds limit) {
  std::vector<std::unique_ptr<test::LineSim>> sims;
  std::vector<std::vector<TestFile>> batches;
  for (int p = 0; p < pairs; ++p) {
    sims.push_back(std::make_unique<test::LineSim>(lines[static_cast<std::size_t>(p) % lines.size()]));
    std::string tag = std::to_string(p);
    std::vector<TestFile> batch = {{"empty" + tag + ".txt", 0},
                                   {"random" + tag + ".bin", pairs > 1 ? 256u * 1024 : 1u << 20},
                                   {"last" + tag + ".dat", 1500u + static_cast<std::size_t>(p)}};
    batches.push_back(batch);
    makeFiles(tmp.subdir("from" + tag), batch, 100 + static_cast<std::uint64_t>(p) * 10);
    ASSERT_EQ(test::openChannel(2 * p, sims.back()->portA()), "");
    ASSERT_EQ(test::openChannel(2 * p + 1, sims.back()->portB()), "");
  }
  for (int p = 0; p < pairs; ++p) startReceive(2 * p + 1, tmp.subdir("to" + std::to_string(p)));
  for (int p = 0; p < pairs; ++p) startSend(2 * p, tmp.subdir("from" + std::to_string(p)), namesOf(batches[p]));
  for (int p = 0; p < pairs; ++p) {
    SCOPED_TRACE("pair " + std::to_string(p));
    EXPECT_EQ(waitForEnd(2 * p, limit), 6) << test::feedback(2 * p);
    EXPECT_EQ(waitForEnd(2 * p + 1, limit), 6) << test::feedback(2 * p + 1);
    for (const TestFile& f : batches[p]) {
      EXPECT_TRUE(test::filesEqual(tmp.subdir("from" + std::to_string(p)) / f.name,
                                   tmp.subdir("to" + std::to_string(p)) / f.name))
          << f.name;
    }
  }
}

TEST_F(ZmodemInterop, LibraryToItself) { runPairs(1, tmp_, {test::LineSimOptions{}}, std::chrono::seconds(60)); }

TEST_F(ZmodemInterop, FourPairsAtOnceOnAllEightChannels) {
  runPairs(4, tmp_, {test::LineSimOptions{}}, std::chrono::seconds(90));
}

TEST_F(ZmodemInterop, PacedLineLibraryToItself) {
  test::LineSimOptions paced;
  paced.baud = 115200;
  std::vector<TestFile> files = {{"paced.bin", 40000}};
  makeFiles(from_, files, 5);
  sim_ = std::make_unique<test::LineSim>(paced);
  ASSERT_EQ(test::openChannel(0, sim_->portA()), "");
  ASSERT_EQ(test::openChannel(1, sim_->portB()), "");
  startReceive(1, to_);
  startSend(0, from_, namesOf(files));
  EXPECT_EQ(waitForEnd(0, std::chrono::seconds(30)), 6) << test::feedback(0);
  EXPECT_EQ(waitForEnd(1, std::chrono::seconds(10)), 6) << test::feedback(1);
  expectSameFiles(files, from_, to_);
}

enum class Peer { sz, rz, library };

struct NoiseCase {
  const char* name;
  Peer peer;
  double flipRate;
  double dropRate;
  const char* direction;  // of the file data, from the sender's end
};


class ZmodemNoise : public ZmodemInterop, public ::testing::WithParamInterface<NoiseCase> {};

// The library is on end A; noise starts after the batch has opened.
TEST_P(ZmodemNoise, FilesArriveWholeThroughRepositioning) {
  const NoiseCase& c = GetParam();
  // Some recoveries of the library wait on its watchdog; lrzsz keeps real time.
  platform::setTimeScale(c.peer == Peer::library ? 10 : 5);
  std::vector<TestFile> files = {{"first.bin", 200 * 1024}, {"second.bin", 100 * 1024}};
  makeFiles(from_, files, 9);
  test::LineSimOptions line;
  line.flipRate = c.flipRate;
  line.dropRate = c.dropRate;
  line.noiseAfter = 400;
  line.seed = 17;
  line.direction = c.direction;
  line.logPath = (tmp_ / "line.log").string();
  openLine(line);
  std::unique_ptr<test::PeerProcess> other;
  switch (c.peer) {
    case Peer::sz:
      startReceive(0, to_);
      other = peer(test::lrzsz::zmodemSend(namesOf(files)), from_);
      break;
    case Peer::rz: {
      startSend(0, from_, namesOf(files));
      // rz hunts for the next header through at most its window plus the
      // line speed in stale bytes. Through the test's socket it sees no line
      // speed, and the simulator's queue and the ptys hold far more than a
      // real line's buffers, so a fast sender's stale subpackets would exhaust
      // the default 1400 bytes again and again; a window the size of that
      // queue gives rz the room a real line gives it.
      std::vector<std::string> argv = test::lrzsz::zmodemReceive();
      argv.insert(argv.end(), {"-w", "1048576"});
      other = peer(argv, to_);
      break;
    }
    case Peer::library:
      ASSERT_EQ(test::openChannel(1, sim_->portB()), "");
      startReceive(1, to_);
      startSend(0, from_, namesOf(files));
      break;
  }
  EXPECT_EQ(waitForEnd(0, std::chrono::seconds(90)), 6) << test::feedback(0);
  if (c.peer == Peer::library) {
    EXPECT_EQ(waitForEnd(1, std::chrono::seconds(30)), 6) << test::feedback(1);
  }
  if (other) {
    EXPECT_EQ(other->wait(std::chrono::seconds(30)), 0) << other->logText();
  }
  expectSameFiles(files, from_, to_);
  sim_->stop();
  EXPECT_GT(test::lineSimDamage(tmp_ / "line.log"), 0) << "the line did no damage: the case shows nothing";
}

// Noise only once the first file is through: the later files' offers and
// headers take their share of the damage. A lost offer leaves both ends
// silent until the receiver repeats its ZRINIT at its time-out and sz offers
// again (before, sz gave up after a minute and the receiver after two).
TEST_F(ZmodemInterop, NoiseOnTheLaterFilesOfABatchFromSz) {
  // Twice as fast only: after a ZRINIT, sz waits 5 s for the header it
  // expects before it offers again, so the receiver's repeats must come
  // further apart than that (20 s in real time).
  platform::setTimeScale(2);
  std::vector<TestFile> files;
  for (int i = 0; i < 12; ++i) files.push_back({"part" + std::to_string(i) + ".bin", 600});
  files[0].size = 20000;
  makeFiles(from_, files, 41);
  test::LineSimOptions line;
  line.flipRate = 1e-3;
  line.noiseAfter = 21000;
  line.seed = 6;  // damages, among others, the information subpacket of a later offer
  line.direction = "b2a";
  line.logPath = (tmp_ / "line.log").string();
  openLine(line);
  startReceive(0, to_);
  auto sz = peer(test::lrzsz::zmodemSend(namesOf(files)), from_);
  EXPECT_EQ(waitForEnd(0, std::chrono::seconds(100)), 6) << test::feedback(0);
  EXPECT_EQ(sz->wait(std::chrono::seconds(30)), 0) << sz->logText();
  expectSameFiles(files, from_, to_);
  sim_->stop();
  EXPECT_GT(test::lineSimDamage(tmp_ / "line.log"), 0) << "the line did no damage: the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ZmodemNoise,
    ::testing::Values(NoiseCase{"FlipsFromSz", Peer::sz, 1e-5, 0, "b2a"},
                      NoiseCase{"DropsFromSz", Peer::sz, 0, 1e-5, "b2a"},
                      NoiseCase{"FlipsToRz", Peer::rz, 2e-5, 0, "a2b"},
                      NoiseCase{"DropsToRz", Peer::rz, 0, 2e-5, "a2b"},
                      NoiseCase{"FlipsToItself", Peer::library, 2e-5, 0, "both"},
                      NoiseCase{"DropsToItself", Peer::library, 0, 2e-5, "both"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CutCase {
  const char* name;
  Peer peer;
};

class ZmodemCut : public ZmodemInterop, public ::testing::WithParamInterface<CutCase> {};

// The line goes dead in the middle of the first file: the library gives up
// by its watchdog, with a message, and nothing hangs.
TEST_P(ZmodemCut, EndsWithStatusOneAndAMessage) {
  const CutCase& c = GetParam();
  platform::setTimeScale(20);
  std::vector<TestFile> files = {{"cut.bin", 300 * 1024}};
  makeFiles(from_, files, 21);
  test::LineSimOptions line;
  line.cutAfter = 60 * 1024;
  openLine(line);
  std::unique_ptr<test::PeerProcess> other;
  if (c.peer == Peer::sz) {
    startReceive(0, to_);
    other = peer(test::lrzsz::zmodemSend(namesOf(files)), from_);
  } else {
    startSend(0, from_, namesOf(files));
    other = peer(test::lrzsz::zmodemReceive(), to_);
  }
  // 120 s of engine time at most after the last answer, 6 s here.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForEnd(0, std::chrono::seconds(30)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(test::feedback(0), "Maximum timeouts reached, action terminated.");
  other->kill();
}

INSTANTIATE_TEST_SUITE_P(Lines, ZmodemCut,
                         ::testing::Values(CutCase{"DownloadFromSz", Peer::sz}, CutCase{"UploadToRz", Peer::rz}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon
