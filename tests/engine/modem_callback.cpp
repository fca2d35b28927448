// The line callback's call-state table and the attribution of calls to
// modems and channels, fed with call-state messages directly.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "engine/modem_support.h"
#include "modem/session.h"
#include "support/pty_pair.h"

namespace quillon::test {
namespace {

constexpr std::uintptr_t kCall = 77;

class LineCallback : public ::testing::Test {
 protected:
  explicit LineCallback(int modems = 2) {
    std::string text;
    for (int i = 0; i < modems; ++i) {
      ports.push_back(std::make_unique<PtyPair>());
      text += "Modem " + std::to_string(i) + " = " + ports.back()->portName() + "\n";
    }
    file = std::make_unique<ModemsFile>(text);
  }
  void SetUp() override {
    ASSERT_EQ(InitTAPI(), 1);
    ASSERT_EQ(bindModem(3, 0), 1);
    ASSERT_EQ(bindModem(1, 1), 1);
  }
  void TearDown() override { endTelephony(); }
  // A call-state message for a call on the line of device.
  static void state(std::uintptr_t call, std::uint32_t device, std::uint32_t callState,
                    std::uint32_t message = platform::kLineCallStateMessage) {
    modem::lineCallback(call, message, modem::instanceOfDevice(device), callState, 0, 0);
  }
  std::vector<std::unique_ptr<PtyPair>> ports;
  std::unique_ptr<ModemsFile> file;
};

struct Row {
  const char* name;
  std::uint32_t message;
  std::uint32_t callState;
  int status;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class CallStates : public LineCallback, public ::testing::WithParamInterface<Row> {};

TEST_P(CallStates, StoreTheirStatusOnTheCallsChannel) {
  Channel& ch = channelTable().channels[1];
  ch.portState.portOpen.store(1);  // to see which states mark the port closed
  state(kCall, 1, GetParam().callState, GetParam().message);
  EXPECT_EQ(ch.line.lineStatus.load(), GetParam().status);
  EXPECT_EQ(ch.portState.portOpen.load(), GetParam().status == 4 ? 0 : 1);
  // The call is on modem 1's line, although modem 0 is bound too.
  EXPECT_EQ(channelTable().channels[3].line.lineStatus.load(), 65535);
}

INSTANTIATE_TEST_SUITE_P(Table, CallStates,
                         ::testing::Values(Row{"Offering", 2, 0x2, 1}, Row{"Proceeding", 2, 0x200, 2},
                                           Row{"Connected", 2, 0x100, 3}, Row{"Busy", 2, 0x40, 5},
                                           Row{"Disconnected", 2, 0x4000, 4}, Row{"Idle", 2, 0x1, 4},
                                           Row{"RingbackIgnored", 2, 0x20, 65535},
                                           Row{"OtherMessageIgnored", 12, 0x100, 65535}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineCallback, ConnectedCallThatHandsOverNoPortBindsNothing) {
  state(kCall, 1, 0x100);
  EXPECT_EQ(GetLineStatus(1), 3);
  EXPECT_EQ(GetPortStatus(1), 0);
}

TEST_F(LineCallback, IdleForgetsTheCallSoAReusedHandleFindsItsOwnChannel) {
  state(kCall, 0, 0x2);
  EXPECT_EQ(GetLineStatus(3), 1);
  state(kCall, 0, 0x1);
  EXPECT_EQ(GetLineStatus(3), 4);
  EXPECT_EQ(modem::session().currentCall, 0u);
  // The same handle given again, now for a call on modem 1.
  state(kCall, 1, 0x200);
  EXPECT_EQ(GetLineStatus(1), 2);
  EXPECT_EQ(GetLineStatus(3), 4);
}

TEST_F(LineCallback, CallOfAnUnknownLineGoesToTheFirstBoundModem) {
  modem::lineCallback(kCall, platform::kLineCallStateMessage, 0, 0x200, 0, 0);
  EXPECT_EQ(GetLineStatus(3), 2);
  EXPECT_EQ(GetLineStatus(1), 65535);
}

class NineModems : public LineCallback {
 protected:
  NineModems() : LineCallback(9) {}
};

TEST_F(NineModems, CallsOfModemNineAreNeverAttributed) {
  ASSERT_EQ(GetModemCount(), 9);
  ASSERT_EQ(bindModem(0, 8), 1);
  state(kCall, 8, 0x200);
  EXPECT_EQ(GetLineStatus(0), 65535);
  EXPECT_EQ(DropCall(0), 1);  // nothing to drop: modem 8 has no call entry
  EXPECT_EQ(CloseTAPI(), 1);
}

}  // namespace
}  // namespace quillon::test
