// The library's XModem family against itself: one channel uploads to
// another through the line simulator.
#include "platform/thread.h"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"
#include "interop/xmodem_common.h"

namespace quillon::test {
namespace {

// A sending and a receiving channel joined by a cable of their own.
struct Pair {
  int sender;
  int receiver;
  int protocol;
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  int receiverProtocol = -1;  // -1: the sender's
};

class SelfTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      XferStop(ch);
      ClosePort(ch);
    }
  }

  // Starts every pair (each sender before its receiver), waits for all of
  // them and checks that every file arrived as it was.
  void runPairs(const std::vector<Pair>& pairs, const LineSimOptions& options = {}) {
    std::vector<std::unique_ptr<LineSim>> lines;
    for (const Pair& p : pairs) {
      fs::path from = dir.subdir("from" + std::to_string(p.sender));
      fs::path to = dir.subdir("to" + std::to_string(p.receiver));
      for (std::size_t i = 0; i < p.names.size(); ++i) writeFile(from / p.names[i], p.contents[i]);
      lines.push_back(std::make_unique<LineSim>(options));
      ASSERT_EQ(openOn(p.sender, lines.back()->portA()), "");
      ASSERT_EQ(openOn(p.receiver, lines.back()->portB()), "");
      startUpload(p.sender, p.protocol, from, p.names);
      startDownload(p.receiver, p.receiverProtocol < 0 ? p.protocol : p.receiverProtocol, to, p.names[0]);
    }
    for (const Pair& p : pairs) {
      ASSERT_TRUE(waitEnd(p.sender, 120s)) << "sender " << p.sender;
      ASSERT_TRUE(waitEnd(p.receiver, 30s)) << "receiver " << p.receiver;
      EXPECT_EQ(GetXferStatus(p.sender), XferStatusComplete) << "sender " << p.sender << ": " << feedback(p.sender);
      EXPECT_EQ(GetXferStatus(p.receiver), XferStatusComplete) << "receiver " << p.receiver << ": " << feedback(p.receiver);
      fs::path to = dir / ("to" + std::to_string(p.receiver));
      for (std::size_t i = 0; i < p.names.size(); ++i) {
        EXPECT_TRUE(bytesEqual(p.contents[i], readFile(to / p.names[i]))) << p.names[i];
      }
    }
  }

  TempDir dir{"quillon-xm"};
};

using SelfCase = std::tuple<int, std::size_t>;

class SelfFile : public SelfTest, public ::testing::WithParamInterface<SelfCase> {};

TEST_P(SelfFile, ArrivesByteIdentical) {
  const auto& [protocol, size] = GetParam();
  Bytes content = isBatch(protocol) ? randomBytes(size, 21) : xmodemContent(size, 21);
  runPairs({Pair{0, 1, protocol, {"data.bin"}, {content}}});
}

INSTANTIATE_TEST_SUITE_P(Sizes, SelfFile,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 4),
                                            ::testing::Values(0, 1, 1025, 100 * 1024)),
                         [](const auto& info) {
                           return "Protocol" + std::to_string(std::get<0>(info.param)) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

class SelfBatch : public SelfTest, public ::testing::WithParamInterface<int> {};

TEST_P(SelfBatch, ThreeFilesArriveWithTheirNames) {
  runPairs({Pair{0, 1, GetParam(), {"one.bin", "two words.txt", "three.dat"},
                 {randomBytes(3000, 1), randomBytes(0, 2), randomBytes(129, 3)}}});
}

INSTANTIATE_TEST_SUITE_P(Batches, SelfBatch, ::testing::Values(3, 4),
                         [](const auto& info) { return "Protocol" + std::to_string(info.param); });

// A plain XModem receiver asks with NAK: an XModem-CRC sender falls back to
// checksum blocks, and so does XModem-1K, whose blocks of 128 bytes or less
// (the only ones this receiver takes) then carry the checksum.
TEST_F(SelfTest, CrcSendersFallBackToThePlainReceiversChecksum) {
  runPairs({Pair{0, 1, 1, {"crc.bin"}, {xmodemContent(100 * 1024, 31)}, 0},
            Pair{2, 3, 2, {"onek.bin"}, {xmodemContent(100, 32)}, 0}});
  EXPECT_EQ(channelTable().channels[0].xferSettings.protocol, 1);
  EXPECT_EQ(channelTable().channels[2].xferSettings.protocol, 2);
}

TEST_F(SelfTest, FourPairsAtOnceOnAllEightChannels) {
  std::vector<Pair> pairs;
  for (int i = 0; i < 4; ++i) {
    int protocol = i + 1;
    pairs.push_back(Pair{2 * i, 2 * i + 1, protocol, {"pair" + std::to_string(i) + ".bin"},
                         {xmodemContent(100 * 1024, 40 + i)}});
  }
  runPairs(pairs);
}

}  // namespace
}  // namespace quillon::test
