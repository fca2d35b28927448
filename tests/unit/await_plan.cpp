// The one wait of the protocol routines: a stop ends it, and asking about
// the stop changes nothing.
#include <gtest/gtest.h>

#include <cstdint>

#include "channel/channel.h"
#include "support/library.h"
#include "support/pty_pair.h"
#include "transfer/await.h"
#include "transfer/session.h"

namespace quillon {
namespace {

using transfer::Awaited;
using transfer::Heard;
using transfer::Stop;

// A channel as a worker sees it mid-transfer: port open, busy, nothing
// pending.
class AwaitPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::openChannel(0, pty_.portName()), "");
    ch().xfer.busy.store(1);
  }
  void TearDown() override {
    clearStop();
    ch().xfer.busy.store(0);
    ClosePort(0);
  }
  // Busy again, with no stop and no flag.
  void clearStop() {
    Channel& c = ch();
    c.xfer.busy.store(1);
    c.xfer.stopRequested.store(0);
    c.xfer.cancelRequested.store(0);
    c.link.writeAbandoned = false;
    transfer::peerAnswered(c);
  }
  Channel& ch() { return channelTable().channels[0]; }

  test::PtyPair pty_;
};

// Each reason to return, as the one token reads it; the wait ends before
// its first look, and nothing of the channel changes by the asking.
TEST_F(AwaitPlan, EveryStopEndsTheWaitAndTheAskingChangesNothing) {
  struct Case {
    const char* what;
    void (*set)(Channel&);
    Stop stop;
  } cases[] = {
      {"the application stops", [](Channel& c) { c.xfer.stopRequested.store(1); }, Stop::application},
      {"a write was abandoned", [](Channel& c) { c.link.writeAbandoned = true; }, Stop::writeAbandoned},
      {"the routine gave up", [](Channel& c) { c.xfer.cancelRequested.store(1); }, Stop::ended},
      {"the routine ended", [](Channel& c) { c.xfer.busy.store(0); }, Stop::ended},
  };
  EXPECT_EQ(transfer::stopOf(ch()), Stop::none);
  EXPECT_FALSE(transfer::mustReturn(ch()));
  for (const Case& c : cases) {
    c.set(ch());
    ch().xfer.xferStatus.store(kXferProgress);
    bool abandoned = ch().link.writeAbandoned;
    int busy = ch().xfer.busy.load();
    EXPECT_EQ(transfer::stopOf(ch()), c.stop) << c.what;
    EXPECT_TRUE(transfer::mustReturn(ch())) << c.what;
    int looks = 0;
    EXPECT_EQ(transfer::await(ch(), {.start = transfer::Start::asIs},
                              [&] {
                                ++looks;
                                return Heard::answer;
                              }),
              Awaited::ended)
        << c.what;
    EXPECT_EQ(looks, 0) << c.what;
    EXPECT_EQ(ch().link.writeAbandoned, abandoned) << c.what;
    EXPECT_EQ(ch().xfer.busy.load(), busy) << c.what;
    EXPECT_EQ(ch().xfer.xferStatus.load(), kXferProgress) << c.what;
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace quillon
