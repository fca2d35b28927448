// Hostile receivers against the sender of every protocol: a scripted far end
// that answers with garbage, endless refusals, positions beyond the file,
// absurd capabilities or parameters. The sender must not crash, must leave
// its folder as it was, and must end within its time-outs once the peer
// falls silent: with status 1 and a message, or 6 where the answers it got
// were a sound end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "quillon_test/temp_dir.hpp"
#include "support/pty_pair.h"
#include "engine/kermit_peer.h"
#include "engine/zmodem_peer.h"
#include "interop/stress_common.h"

namespace quillon::test::stress {
namespace {

constexpr int kChannel = 3;
constexpr std::uint32_t kScale = 200;          // nothing waits on a real peer
constexpr auto kHostileFor = 300ms;            // a minute of engine time
constexpr auto kEndWithin = kHostileFor + 5s;  // the give-up, and room for a loaded machine

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Script {
  std::string name;
  std::vector<Bytes> answers;  // sent in turn, over and over; none: random bytes
};

std::vector<Script> xmodemScripts(int protocol) {
  std::uint8_t start = protocol == 0 ? 0x15 : protocol == 4 ? 'G' : 'C';
  return {
      {"RefusesEveryBlock", {{start}, {0x15}}},
      {"WrongStartCharacter", {{static_cast<std::uint8_t>(protocol == 4 ? 'C' : 'G')}}},
      {"HalfCancels", {{start}, {0x18, 0x18}, {0x06}}},
      {"AnswersEverythingAtOnce", {{start, 0x06, 0x15, 0x06, 0x18, 0x06, 'C'}}},
  };
}

std::vector<Script> zmodemScripts() {
  using namespace zpeer;
  Bytes init = hexHeader(ZRINIT, {0xFF, 0xFF, 0, 0xFF});  // the largest buffer, every flag
  return {
      {"PositionBeyondTheEnd", {init, hexHeader(ZRPOS, 0xFFFFFFFFu)}},
      {"PositionsBackAndForth", {init, hexHeader(ZRPOS, 0u), hexHeader(ZRPOS, 5000u), hexHeader(ZRPOS, 1u)}},
      {"ChallengesOnly", {hexHeader(ZCHALLENGE, 0x12345678u)}},
      {"SkipsThenFinishesEarly", {init, hexHeader(ZSKIP, 0u), hexHeader(ZFIN, 0u)}},
      {"AcknowledgesNothingItWasSent", {init, hexHeader(ZACK, 0xFFFFFF00u), hexHeader(ZEOF, 7u)}},
      {"DamagedInits", {Bytes{'*', '*', 0x18, 'B', '0', '1', 'z', 'z'}, Bytes(4, 0x18), init}},
  };
}

std::vector<Script> kermitScripts() {
  auto k = [](char type, int seq, const std::string& data) { return text(kpacket(type, seq, data)); };
  return {
      // No room, no time-out, 94 pads, DEL as end of line, a space as every
      // prefix, a block check that does not exist.
      {"AbsurdParameters", {k('Y', 0, std::string("  ~") + '\x3f' + "\x7f Y9 ")}},
      {"AcknowledgementWithoutFields", {k('Y', 0, ""), k('Y', 1, ""), k('Y', 2, "")}},
      {"RefusesEverything", {k('N', 0, ""), k('N', 1, ""), k('N', 2, "")}},
      {"AcknowledgesTheWrongPacket", {k('Y', 0, "~* @-#Y1~"), k('Y', 40, ""), k('Y', 63, "")}},
      {"ErrorAfterInit", {k('Y', 0, "~* @-#Y1~"), k('E', 1, "refused")}},
  };
}

std::vector<Script> scriptsFor(int protocol) {
  std::vector<Script> s = protocol <= 4 ? xmodemScripts(protocol) : protocol == 5 ? zmodemScripts() : kermitScripts();
  s.push_back({"Garbage", {}});
  return s;
}

struct HostileCase {
  ProtocolInfo protocol;
  std::size_t script;
  std::string name;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostileCase> allCases() {
  std::vector<HostileCase> cases;
  for (const ProtocolInfo& p : kProtocols) {
    auto scripts = scriptsFor(p.code);
    for (std::size_t i = 0; i < scripts.size(); ++i) cases.push_back({p, i, p.name + scripts[i].name});
  }
  return cases;
}

class HostileReceiver : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override { platform::setTimeScale(kScale); }
  void TearDown() override {
    XferStop(kChannel);
    ClosePort(kChannel);
    platform::setTimeScale(1);
  }
  TempDir root{"quillon-hostile-sender"};
};

TEST_P(HostileReceiver, SenderEndsWithinItsTimeoutsAndLeavesItsFolder) {
  const HostileCase& c = GetParam();
  const int protocol = c.protocol.code;
  fs::path work = root.subdir("work");
  Bytes content = contentFor(protocol, 20000, 5);
  writeFile(work / "upload.bin", content);
  PtyPair pty;
  ASSERT_EQ(openChannel(kChannel, pty.portName()), "");
  startSender(kChannel, protocol, work, "upload.bin");

  const std::vector<Bytes> answers = scriptsFor(protocol)[c.script].answers;
  std::mt19937 rng(static_cast<unsigned>(protocol * 100 + c.script));
  auto began = std::chrono::steady_clock::now();
  std::size_t next = 0;
  while (std::chrono::steady_clock::now() - began < kHostileFor && busy(kChannel)) {
    if (answers.empty()) {
      Bytes burst(std::uniform_int_distribution<std::size_t>(1, 300)(rng));
      for (auto& b : burst) b = static_cast<std::uint8_t>(rng());
      pty.write(burst);
    } else {
      pty.write(answers[next++ % answers.size()]);
    }
    pty.drain(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 8)(rng)));
  }

  while (busy(kChannel) && std::chrono::steady_clock::now() - began < kEndWithin) pty.drain(20);
  EXPECT_FALSE(busy(kChannel)) << "still running " << kEndWithin.count() << " ms after the start";
  int status = GetXferStatus(kChannel);
  std::string message = feedback(kChannel);
  EXPECT_TRUE(status == 6 || (status == 1 && !message.empty())) << status << " " << message;

  // The folder holds the file it held, unchanged, and nothing else.
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    EXPECT_TRUE(e.path() == work || e.path() == work / "upload.bin") << "created: " << e.path();
  }
  EXPECT_TRUE(bytesEqual(content, readFile(work / "upload.bin")));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileReceiver, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillon::test::stress
