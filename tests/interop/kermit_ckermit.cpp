// The library's Kermit against C-Kermit through the line simulator, in both
// directions, with C-Kermit's own defaults and restricted to the smallest
// common dialect, on a clean line and with noise.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "interop/kermit_common.h"
#include "quillon_test/kermit_script.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using namespace kermit_interop;

constexpr int kCh = 3;

struct CkCase {
  const char* name;
  KermitScript::Profile profile;
  LineSimOptions line;
};

void PrintTo(const CkCase& c, std::ostream* os) { *os << c.name; }

// The fixed seed makes the simulator draw the same damage in each run, so a failure can be
// repeated.
LineSimOptions noise(double flips, double drops) {
  LineSimOptions o;
  o.flipRate = flips;
  o.dropRate = drops;
  o.noiseAfter = 300;  // past the Send-Init exchange
  o.seed = 5;
  return o;
}

// C-Kermit on one end, channel kCh of the library on the other.
template <typename Base>
class CKermitFixture : public Base {
 protected:
  void SetUp() override {
    if (!findProgram("kermit")) GTEST_SKIP() << "C-Kermit is not installed";
  }
  void TearDown() override {
    XferStop(kCh);
    ClosePort(kCh);
  }
  PeerOptions peerFor(const KermitScript& script, const std::filesystem::path& work, std::chrono::seconds timeout) {
    auto options = kermitPeer(writeKermitScript(dir_ / "peer.ksc", script), work, dir_ / "peer.log");
    options.timeout = timeout;
    return options;
  }
  TempDir dir_;
};

class WithCKermit : public CKermitFixture<::testing::TestWithParam<CkCase>> {
 protected:
  PeerOptions peer(const std::string& device, KermitScript::Action action, const std::filesystem::path& work,
                   const std::vector<std::string>& names) {
    KermitScript script;
    script.line = device;
    script.profile = GetParam().profile;
    script.action = action;
    script.sendNames = names;
    return peerFor(script, work, 120s);
  }
  LineSimOptions lineOptions() {
    LineSimOptions o = GetParam().line;
    o.logPath = (dir_ / "line.log").string();
    return o;
  }
  // A noisy case must really have met damage.
  void expectNoiseHit(LineSim& line) {
    line.stop();
    const LineSimOptions& o = GetParam().line;
    if (o.flipRate > 0 || o.dropRate > 0) {
      EXPECT_GT(lineSimDamage(dir_ / "line.log"), 0);
    }
  }
};

TEST_P(WithCKermit, LibrarySendsABatch) {
  auto files = batch(true);
  auto from = dir_.subdir("from");
  auto to = dir_.subdir("to");
  writeBatch(from, files);
  // The simulator comes first because both ends take their device names from it.
  LineSim line(lineOptions());
  PeerProcess kermit(peer(line.pathB(), KermitScript::Action::Receive, to, {}));
  setUpload(kCh, line.portA(), from, files);
  // C-Kermit needs a moment to open its line; a Send-Init before that is
  // only repeated at C-Kermit's time-out.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(XferStart(kCh), 1);
  // The library's end is awaited before C-Kermit's, which then needs only a short time to write
  // its files and exit with 0.
  EXPECT_EQ(waitForEnd(kCh, 100s), 6) << feedback(kCh);
  EXPECT_EQ(kermit.wait(20s), 0) << kermit.logText();
  expectBatch(to, files);
  expectNoiseHit(line);
}

TEST_P(WithCKermit, LibraryReceivesABatch) {
  auto files = batch(false);
  auto from = dir_.subdir("from");
  auto to = dir_.subdir("to");
  writeBatch(from, files);
  LineSim line(lineOptions());
  setDownload(kCh, line.portA(), to);
  // Here the library starts first and waits as the receiver, so no pause is needed before C-Kermit
  // begins to send.
  ASSERT_EQ(XferStart(kCh), 1);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.listed);
  PeerProcess kermit(peer(line.pathB(), KermitScript::Action::Send, from, names));
  // The sender is awaited first with the long limit; after it has left, the library has only its
  // own end to reach.
  EXPECT_EQ(kermit.wait(100s), 0) << kermit.logText();
  EXPECT_EQ(waitForEnd(kCh, 20s), 6) << feedback(kCh);
  expectBatch(to, files);
  expectNoiseHit(line);
}

// The noisy cases use the restricted profile, one with flipped bits and one with lost bytes, so a
// failure points to one kind of damage.
INSTANTIATE_TEST_SUITE_P(
    Kermit, WithCKermit,
    ::testing::Values(CkCase{"Restricted", KermitScript::Profile::Restricted, {}},
                      CkCase{"Defaults", KermitScript::Profile::Defaults, {}},
                      CkCase{"DefaultsPacedAt57600", KermitScript::Profile::Defaults, [] {
                               // The lambda is called on the spot to change the speed alone and
                               // keep the other line options at their defaults.
                               LineSimOptions o;
                               o.baud = 57600;
                               return o;
                             }()},
                      CkCase{"BitFlips", KermitScript::Profile::Restricted, noise(1e-4, 0)},
                      CkCase{"DroppedBytes", KermitScript::Profile::Restricted, noise(0, 1e-4)}),
    [](const auto& info) { return std::string(info.param.name); });

// Names holding 8-bit bytes and the prefix characters, both ways, as
// C-Kermit keeps them literally. On an 8-bit line C-Kermit offers 8th-bit
// prefixing as 'Y' and takes the '&' this library asks for, so the names
// travel prefixed; a peer that declines it is the scripted one of the engine
// tests.
class KermitNamesWithCKermit : public CKermitFixture<::testing::Test> {
 protected:
  std::vector<BatchFile> files() {
    return {
        {"my file \xc3\xa9 #1 & ~.txt", "my file \xc3\xa9 #1 & ~.txt", randomBytes(3000, 21)},
        // Not '~' first: C-Kermit stores such a name with a '.' in front.
        {"x~#&\xc3\xbc.bin", "x~#&\xc3\xbc.bin", randomBytes(10, 22)},
        {"plain.txt", "plain.txt", randomBytes(100, 23)},
    };
  }
  PeerOptions peer(const std::string& device, KermitScript::Action action, const std::filesystem::path& work) {
    KermitScript script;
    script.line = device;
    script.action = action;
    // The folder holds the batch alone: C-Kermit's command line would take
    // a '#' after a space for a comment.
    if (action == KermitScript::Action::Send) script.sendNames = {"*"};
    return peerFor(script, work, 60s);
  }
};

TEST_F(KermitNamesWithCKermit, LibrarySendsThem) {
  auto batch = files();
  auto from = dir_.subdir("from");
  auto to = dir_.subdir("to");
  writeBatch(from, batch);
  LineSim line;
  PeerProcess kermit(peer(line.pathB(), KermitScript::Action::Receive, to));
  setUpload(kCh, line.portA(), from, batch);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(XferStart(kCh), 1);
  EXPECT_EQ(waitForEnd(kCh, 60s), 6) << feedback(kCh);
  EXPECT_EQ(kermit.wait(20s), 0) << kermit.logText();
  expectBatch(to, batch);
}

TEST_F(KermitNamesWithCKermit, LibraryReceivesThem) {
  auto batch = files();
  auto from = dir_.subdir("from");
  auto to = dir_.subdir("to");
  writeBatch(from, batch);
  LineSim line;
  setDownload(kCh, line.portA(), to);
  ASSERT_EQ(XferStart(kCh), 1);
  PeerProcess kermit(peer(line.pathB(), KermitScript::Action::Send, from));
  EXPECT_EQ(kermit.wait(60s), 0) << kermit.logText();
  EXPECT_EQ(waitForEnd(kCh, 20s), 6) << feedback(kCh);
  expectBatch(to, batch);
}

}  // namespace
}  // namespace quillon::test
