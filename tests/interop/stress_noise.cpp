// All eight channels at once: four pairs, each with a protocol of its own,
// some on noisy lines. Whatever the noise did, a transfer ends either with
// the file as it was sent or as an honest failure with a message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"
#include "interop/stress_common.h"

namespace quillon::test::stress {
namespace {

struct PairCase {
  int protocol;
  std::size_t size;
  double flipRate;
  double dropRate;
  const char* direction;  // "both", "a2b" (the data's way) or "b2a"
};

struct Outcome {
  int senderStatus;
  std::string senderMessage;
  int receiverStatus;
  std::string receiverMessage;
  Bytes sent;
  fs::path received;
  long damage;
};

class EightChannels : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      XferStop(ch);
      ClosePort(ch);
    }
  }

  // Pair p sends from channel 2p to 2p + 1, all four at once.
  std::vector<Outcome> run(const std::vector<PairCase>& pairs, std::chrono::seconds limit) {
    std::vector<std::unique_ptr<LineSim>> lines;
    std::vector<Outcome> out(pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      const PairCase& c = pairs[p];
      std::string tag = std::to_string(p);
      LineSimOptions o;
      o.flipRate = c.flipRate;
      o.dropRate = c.dropRate;
      o.direction = c.direction;
      o.seed = 31 + p;
      o.noiseAfter = 200;  // the opening exchange goes through
      o.logPath = (dir / ("line" + tag + ".log")).string();
      lines.push_back(std::make_unique<LineSim>(o));
      fs::path from = dir.subdir("from" + tag);
      std::string name = "pair" + tag + ".bin";
      out[p].sent = contentFor(c.protocol, c.size, 50 + p);
      writeFile(from / name, out[p].sent);
      out[p].received = dir.subdir("to" + tag) / name;
      int sender = static_cast<int>(2 * p);
      EXPECT_EQ(openChannel(sender, lines.back()->portA()), "");
      EXPECT_EQ(openChannel(sender + 1, lines.back()->portB()), "");
      startPair(sender, sender + 1, c.protocol, from, out[p].received.parent_path(), name);
    }
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      int sender = static_cast<int>(2 * p);
      EXPECT_TRUE(waitIdle(sender, limit)) << "sender " << sender;
      EXPECT_TRUE(waitIdle(sender + 1, 30s)) << "receiver " << sender + 1;
      out[p].senderStatus = GetXferStatus(sender);
      out[p].senderMessage = feedback(sender);
      out[p].receiverStatus = GetXferStatus(sender + 1);
      out[p].receiverMessage = feedback(sender + 1);
      lines[p]->stop();
      out[p].damage = lineSimDamage(dir / ("line" + std::to_string(p) + ".log"));
    }
    return out;
  }

  TempDir dir{"quillon-eight"};
};

// Noise heavy enough that some transfers may fail; each ends honestly, and
// a sender never reports success for a file its receiver did not get whole.
TEST_F(EightChannels, EveryTransferEndsWholeOrHonestlyFailed) {
  platform::setTimeScale(20);  // lost answers come back at the next flag
  std::vector<PairCase> pairs = {
      {0, 40 * 1024, 5e-4, 0, "both"},      // XModem: an 8-bit sum, so flips both ways
      {4, 60 * 1024, 1e-4, 0, "a2b"},       // YModem-G: no recovery from a bad block
      {5, 200 * 1024, 1e-4, 1e-4, "both"},  // ZModem
      {6, 20 * 1024, 4e-4, 1e-4, "both"},   // Kermit
  };
  auto outcomes = run(pairs, 120s);
  for (std::size_t p = 0; p < outcomes.size(); ++p) {
    const Outcome& o = outcomes[p];
    SCOPED_TRACE("pair " + std::to_string(p) + ", protocol " + std::to_string(pairs[p].protocol));
    EXPECT_TRUE(wholeOrHonestFailure(o.receiverStatus, o.receiverMessage, o.sent, o.received)) << o.receiverMessage;
    EXPECT_TRUE(o.senderStatus == 6 || (o.senderStatus == 1 && !o.senderMessage.empty()))
        << o.senderStatus << " " << o.senderMessage;
    if (o.senderStatus == 6) {
      EXPECT_EQ(o.receiverStatus, 6) << "the sender reported success for a file that failed";
    }
    EXPECT_GT(o.damage, 0) << "the line did no damage: the case shows nothing";
  }
}

// Noise both ways on every line: the protocols that recover deliver every
// file whole, all four at once.
TEST_F(EightChannels, RecoveringProtocolsCompleteThroughNoiseBothWays) {
  platform::setTimeScale(20);
  std::vector<PairCase> pairs = {
      {5, 200 * 1024, 2e-5, 2e-5, "both"},  // ZModem
      {6, 16 * 1024, 3e-4, 1e-4, "both"},   // Kermit
      {2, 40 * 1024, 2e-4, 0, "both"},      // XModem-1K
      {3, 40 * 1024, 0, 2e-4, "both"},      // YModem
  };
  auto outcomes = run(pairs, 150s);
  for (std::size_t p = 0; p < outcomes.size(); ++p) {
    const Outcome& o = outcomes[p];
    SCOPED_TRACE("pair " + std::to_string(p) + ", protocol " + std::to_string(pairs[p].protocol));
    EXPECT_EQ(o.senderStatus, 6) << o.senderMessage;
    EXPECT_EQ(o.receiverStatus, 6) << o.receiverMessage;
    if (fs::exists(o.received)) {
      EXPECT_TRUE(bytesEqual(o.sent, readFile(o.received)));
    } else {
      ADD_FAILURE() << "nothing received";
    }
    EXPECT_GT(o.damage, 0) << "the line did no damage: the case shows nothing";
  }
}

}  // namespace
}  // namespace quillon::test::stress
