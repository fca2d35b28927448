// The XModem family on a bad line: bit flips and lost bytes are repaired by
// refusals and resends, a lost acknowledgement at the next watchdog flag;
// a cut line ends the transfer with status 1 and a message.
#include "platform/thread.h"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"
#include "interop/xmodem_common.h"

namespace quillon::test {
namespace {

enum class Peer { library, rx, rb, sx, sx1k, sb };

struct NoiseCase {
  const char* name;
  int protocol;
  Peer peer;  // library: channel 0 sends to channel 1
  double flipRate;
  double dropRate;
  const char* direction = nullptr;  // nullptr: both ways (library) or the data's way (lrzsz)
};
void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

bool libraryUploads(Peer p) { return p == Peer::library || p == Peer::rx || p == Peer::rb; }

std::vector<std::string> peerCommand(Peer p, const std::string& name) {
  switch (p) {
    case Peer::rx: return lrzsz::xmodemReceive(name, true);
    case Peer::rb: return lrzsz::ymodemReceive();
    case Peer::sx: return lrzsz::xmodemSend(name, false);
    case Peer::sx1k: return lrzsz::xmodemSend(name, true);
    case Peer::sb: return lrzsz::ymodemSend({name});
    case Peer::library: break;
  }
  return {};
}

class NoiseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int ch : {0, 1}) {
      XferStop(ch);
      ClosePort(ch);
    }
  }

  // Channel 0 on cable end A; the other side (channel 1 or an lrzsz
  // program) on end B. Senders start first.
  void start(int protocol, Peer peer, const LineSimOptions& options, const Bytes& content,
             std::chrono::milliseconds peerTimeout = 90s) {
    line = std::make_unique<LineSim>(options);
    lib = dir.subdir("library");
    other = dir.subdir("other");
    bool up = libraryUploads(peer);
    writeFile((up ? lib : other) / kName, content);
    ASSERT_EQ(openOn(0, line->portA()), "");
    if (peer == Peer::library) {
      ASSERT_EQ(openOn(1, line->portB()), "");
      startUpload(0, protocol, lib, {kName});
      startDownload(1, protocol, other, kName);
      return;
    }
    PeerOptions o = lrzsz::peer(peerCommand(peer, kName), line->pathB(), other, dir / "peer.log");
    o.timeout = peerTimeout;
    if (up) {
      startUpload(0, protocol, lib, {kName});
      process.emplace(o);
    } else {
      process.emplace(o);
      startDownload(0, protocol, lib, kName);
    }
  }

  const std::string kName = "noisy.bin";
  TempDir dir{"quillon-xm"};
  std::unique_ptr<LineSim> line;
  std::optional<PeerProcess> process;
  fs::path lib;
  fs::path other;
};

class NoisyLine : public NoiseTest, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(NoisyLine, FileArrivesByteIdentical) {
  const NoiseCase& c = GetParam();
  LineSimOptions options;
  options.flipRate = c.flipRate;
  options.dropRate = c.dropRate;
  options.seed = 5;
  options.noiseAfter = 64;  // a clean start, so that the test is about blocks
  if (c.peer == Peer::library) {
    // Both ways: acknowledgements get lost too, and come back at the next
    // flag, which the scaled clock brings within a second.
    platform::setTimeScale(20);
  } else {
    // lrzsz runs in real time and re-asks only after ten seconds: the noise
    // goes the way the data go, and the answers stay clean.
    options.direction = libraryUploads(c.peer) ? "a2b" : "b2a";
  }
  if (c.direction) options.direction = c.direction;
  // lrzsz waits out each damaged block in real time: a smaller file there.
  std::size_t size = c.peer == Peer::library ? 40 * 1024 : 16 * 1024;
  Bytes content = isBatch(c.protocol) ? randomBytes(size, 77) : xmodemContent(size, 77);
  start(c.protocol, c.peer, options, content);
  int receiver = c.peer == Peer::library ? 1 : 0;
  ASSERT_TRUE(waitEnd(0, 180s));
  if (c.peer == Peer::library) {
    ASSERT_TRUE(waitEnd(1, 30s));
    EXPECT_EQ(GetXferStatus(1), XferStatusComplete) << feedback(1);
  }
  EXPECT_EQ(GetXferStatus(0), XferStatusComplete) << feedback(0);
  if (process) {
    EXPECT_EQ(process->wait(60s), 0) << process->logText();
  }
  fs::path to = libraryUploads(c.peer) ? other : lib;
  Bytes expected = c.peer == Peer::rx ? withPadding(content, paddedLength(content.size(), c.protocol == 2 ? 1024 : 128))
                                      : content;
  EXPECT_TRUE(bytesEqual(expected, readFile(to / kName))) << "receiver " << receiver;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoisyLine,
    ::testing::Values(NoiseCase{"SelfCrcFlips", 1, Peer::library, 4e-4, 0},
                      NoiseCase{"SelfCrcDrops", 1, Peer::library, 0, 4e-4},
                      NoiseCase{"Self1KFlips", 2, Peer::library, 2e-4, 0},
                      NoiseCase{"Self1KDrops", 2, Peer::library, 0, 2e-4},
                      NoiseCase{"SelfYmodemFlips", 3, Peer::library, 2e-4, 0},
                      NoiseCase{"SelfYmodemDrops", 3, Peer::library, 0, 2e-4},
                      // Only the answers suffer: each lost one is recovered at a flag.
                      NoiseCase{"SelfLostAnswers", 1, Peer::library, 0, 1e-2, "b2a"},
                      NoiseCase{"SelfDamagedAnswers", 1, Peer::library, 2e-2, 0, "b2a"},
                      NoiseCase{"ToRxCrcFlips", 1, Peer::rx, 4e-4, 0},
                      NoiseCase{"ToRxCrcDrops", 1, Peer::rx, 0, 4e-4},
                      NoiseCase{"ToRx1KFlips", 2, Peer::rx, 2e-4, 0},
                      NoiseCase{"ToRx1KDrops", 2, Peer::rx, 0, 2e-4},
                      NoiseCase{"ToRbFlips", 3, Peer::rb, 2e-4, 0},
                      NoiseCase{"ToRbDrops", 3, Peer::rb, 0, 2e-4},
                      NoiseCase{"FromSxCrcFlips", 1, Peer::sx, 4e-4, 0},
                      NoiseCase{"FromSxCrcDrops", 1, Peer::sx, 0, 4e-4},
                      NoiseCase{"FromSx1KFlips", 2, Peer::sx1k, 2e-4, 0},
                      NoiseCase{"FromSx1KDrops", 2, Peer::sx1k, 0, 2e-4},
                      NoiseCase{"FromSbFlips", 3, Peer::sb, 2e-4, 0},
                      NoiseCase{"FromSbDrops", 3, Peer::sb, 0, 2e-4}),
    [](const auto& info) { return std::string(info.param.name); });

struct CutCase {
  const char* name;
  int protocol;
  Peer peer;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutLine : public NoiseTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutLine, EndsWithStatus1AndAMessage) {
  const CutCase& c = GetParam();
  platform::setTimeScale(40);  // the 120-second give-up in three seconds
  LineSimOptions options;
  options.cutAfter = 20000;
  start(c.protocol, c.peer, options, randomBytes(100 * 1024, 3), 20s);
  auto began = std::chrono::steady_clock::now();
  std::vector<int> channels = c.peer == Peer::library ? std::vector<int>{0, 1} : std::vector<int>{0};
  for (int ch : channels) {
    ASSERT_TRUE(waitEnd(ch, 30s)) << "channel " << ch;
    EXPECT_EQ(GetXferStatus(ch), XferStatusFailed) << "channel " << ch;
    // The watchdog's give-up text, or (a streaming receiver) the block cut short.
    EXPECT_NE(feedback(ch), "") << "channel " << ch;
  }
  // Within the time-outs: the give-up comes about 120 s of engine time
  // after the line fell silent.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

INSTANTIATE_TEST_SUITE_P(Cases, CutLine,
                         ::testing::Values(CutCase{"SelfCrc", 1, Peer::library},
                                           CutCase{"SelfYmodemG", 4, Peer::library},
                                           CutCase{"ToRb", 3, Peer::rb}, CutCase{"FromSx1K", 2, Peer::sx1k}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::test
