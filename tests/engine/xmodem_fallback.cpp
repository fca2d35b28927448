// A receiver that made the sender change protocol at the start (YModem-G
// to YModem, XModem to XModem-1K, by asking with 'C') refuses a block the
// way it asked: with another 'C'. The sender sends the block again.
#include <filesystem>

#include "engine/xmodem_peer.h"

namespace quillon::test {
namespace {

struct FallbackCase {
  const char* name;
  int selected;
  int running;  // the protocol after the receiver's 'C'
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class SenderFallback : public XmodemEngineTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(SenderFallback, CAsAnAnswerSendsTheBlockAgain) {
  const FallbackCase& c = GetParam();
  Bytes content = randomBytes(3000, 9);
  writeFileBytes(dir / "f", content);
  startUpload(c.selected, {"f"});
  send('C');
  if (c.running == 3) {
    Block b0 = readBlock();
    ASSERT_EQ(b0.number, 0);
    send(Bytes{ACK, 'C'});
  }
  Block first = readBlock();
  ASSERT_TRUE(first.sound);
  ASSERT_EQ(first.number, 1);
  // The block went bad on the way: the receiver asks with 'C' again.
  send('C');
  Block again = readBlock();
  EXPECT_TRUE(again.sound);
  EXPECT_EQ(again.number, 1);
  EXPECT_EQ(again.data, first.data);
  EXPECT_EQ(channel().xferSettings.protocol, c.running);
  send(ACK);
  EXPECT_EQ(readBlock().number, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderFallback,
                         ::testing::Values(FallbackCase{"YmodemGToYmodem", 4, 3},
                                           FallbackCase{"XmodemToXmodem1k", 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::test
