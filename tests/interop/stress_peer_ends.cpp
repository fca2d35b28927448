// A peer that ends the conversation itself (a ZModem cancel or finish where
// a file was due, a Kermit break in the middle of a file): the transfer
// fails with status 1, and like every failure it leaves a message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "quillon_test/temp_dir.hpp"
#include "support/pty_pair.h"
#include "engine/kermit_peer.h"
#include "engine/zmodem_peer.h"
#include "interop/stress_common.h"

namespace quillon::test::stress {
namespace {

constexpr int kChannel = 5;

struct EndCase {
  const char* name;
  int protocol;
  bool upload;
  std::function<void(const PtyPair&)> peer;  // plays the far end up to its last word
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

using namespace zpeer;

const EndCase kCases[] = {
    {"ZmodemReceiverCancelsTheInvitation", 5, true,
     [](const PtyPair& pty) {
       Reader in(pty);
       in.expect(ZRQINIT);
       pty.write(hexHeader(16, 0u));
     }},
    {"ZmodemReceiverFinishesWhereAFileIsOffered", 5, true,
     [](const PtyPair& pty) {
       Reader in(pty);
       in.expect(ZRQINIT);
       pty.write(hexHeader(ZRINIT, {0, 0, 0, 0x23}));
       in.expect(ZFILE);
       in.subpacket();  // the offer is whole: what comes now is its answer
       pty.write(hexHeader(ZFIN, 0u));
     }},
    {"ZmodemSenderCancelsBeforeItsInvitation", 5, false,
     [](const PtyPair& pty) {
       std::this_thread::sleep_for(50ms);  // the receiver waits for ZRQINIT
       pty.write(hexHeader(16, 0u));
     }},
    {"ZmodemSenderCancelsInTheHeaderLoop", 5, false,
     [](const PtyPair& pty) {
       Reader in(pty);
       pty.write(hexHeader(ZRQINIT, 0u));
       in.expect(ZRINIT);
       pty.write(hexHeader(16, 0u));
     }},
    {"KermitSenderBreaksBeforeAnyFile", 6, false,
     [](const PtyPair& pty) {
       KermitPeer peer(pty);
       peer.send('S', 0, "~* @-#Y1~");
       peer.expect('Y', 0);
       peer.send('B', 1);
     }},
    {"KermitSenderBreaksInTheMiddleOfAFile", 6, false,
     [](const PtyPair& pty) {
       KermitPeer peer(pty);
       peer.send('S', 0, "~* @-#Y1~");
       peer.expect('Y', 0);
       peer.send('F', 1, "half.bin");
       peer.expect('Y', 1);
       peer.send('D', 2, "some data");
       peer.expect('Y', 2);
       peer.send('B', 3);
     }},
};

class PeerEnds : public ::testing::TestWithParam<EndCase> {
 protected:
  void TearDown() override {
    XferStop(kChannel);
    ClosePort(kChannel);
  }
  TempDir dir{"quillon-peer-ends"};
};

TEST_P(PeerEnds, FailsWithAMessage) {
  const EndCase& c = GetParam();
  fs::path work = dir.subdir("work");
  writeFile(work / "upload.bin", randomBytes(3000, 1));
  PtyPair pty;
  ASSERT_EQ(openChannel(kChannel, pty.portName()), "");
  if (c.upload) {
    startSender(kChannel, c.protocol, work, "upload.bin");
  } else {
    startReceiver(kChannel, c.protocol, work, "");
  }
  c.peer(pty);
  ASSERT_TRUE(waitIdle(kChannel, 5s));
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_NE(feedback(kChannel), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerEnds, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::test::stress
