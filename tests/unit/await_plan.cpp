// The one wait of the protocol routines: what ends it (an answer, the flags
// the plan counts, its deadline, a stop) and that asking about the stop
// changes nothing.
#include <gtest/gtest.h>

#include <cstdint>

#include "channel/channel.h"
#include "platform/thread.h"
#include "support/library.h"
#include "support/pty_pair.h"
#include "transfer/await.h"
#include "transfer/session.h"
#include "transfer/watchdog.h"

namespace quillon {
namespace {

using transfer::AtFlag;
using transfer::Awaited;
using transfer::Heard;
using transfer::Stop;

// A channel as a worker sees it mid-transfer: port open, busy, nothing
// pending.
class AwaitPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::openChannel(0, pty_.portName()), "");
    platform::setTimeScale(10);
    ch().xfer.busy.store(1);
  }
  void TearDown() override {
    clearStop();
    ch().xfer.busy.store(0);
    ClosePort(0);
    platform::setTimeScale(1);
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
  // The watchdog's flag, as it raises it (the tick at the first flag).
  void raiseFlag() {
    ch().timeouts.timeoutTick.store(transfer::kTicksPerFlag);
    ch().timeouts.timeoutFlag.store(1);
  }

  test::PtyPair pty_;
};

TEST_F(AwaitPlan, ADeadlineEndsTheWaitAndLeavesTheFlagToTheWaitAround) {
  raiseFlag();
  int looks = 0;
  int flags = 0;
  std::uint64_t start = platform::nowMs();
  const transfer::WaitPlan plan{
      .start = transfer::Start::asIs, .sleepMs = 1, .until = transfer::Deadline::in(300)};
  Awaited how = transfer::await(
      ch(), plan,
      [&] {
        ++looks;
        return Heard::nothing;
      },
      [&] {
        ++flags;
        return AtFlag::wait;
      });
  EXPECT_EQ(how, Awaited::deadline);
  EXPECT_GE(platform::nowMs() - start, 300u);
  EXPECT_GE(looks, 1);
  EXPECT_EQ(flags, 0);
  EXPECT_TRUE(transfer::flagRaised(ch())) << "the flag is left for the wait around this one";
}

// A deadline that never comes: without a look that finds nothing, the
// look's own verdict ends the wait.
TEST_F(AwaitPlan, ALookThatHearsTheAnswerEndsAWaitWithADeadline) {
  const transfer::WaitPlan plan{.start = transfer::Start::asIs, .until = transfer::Deadline::in(60000)};
  EXPECT_EQ(transfer::await(ch(), plan, [] { return Heard::reply; }), Awaited::reply);
}

// The count of flags the plan ends at; 0: every flag that is not the last
// goes to atFlag, and the wait goes on.
TEST_F(AwaitPlan, TheFlagsOfThePlanEndTheWait) {
  struct Case {
    int planFlags;
    Awaited how;
    int atFlagCalls;
  } cases[] = {{1, Awaited::flag, 0}, {2, Awaited::flag, 1}, {0, Awaited::answer, 2}};
  for (const Case& c : cases) {
    raiseFlag();
    int looks = 0;
    int atFlagCalls = 0;
    const transfer::WaitPlan plan{.start = transfer::Start::asIs, .flags = c.planFlags};
    Awaited how = transfer::await(
        ch(), plan, [&] { return ++looks == 3 ? Heard::answer : Heard::nothing; },
        [&] {
          ++atFlagCalls;
          raiseFlag();  // the next flag, before the next look
          return AtFlag::again;
        });
    EXPECT_EQ(how, c.how) << c.planFlags;
    EXPECT_EQ(atFlagCalls, c.atFlagCalls) << c.planFlags;
  }
}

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
