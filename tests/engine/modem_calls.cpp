// Calls through the POSIX line provider with the test playing the modem on a
// pty pair: the result codes of a dial, and an incoming call from RING to
// the far end hanging up.
#include <gtest/gtest.h>

#include <string>

#include "channel/channel.h"
#include "engine/modem_support.h"
#include "modem/session.h"
#include "support/library.h"
#include "support/pty_pair.h"

namespace quillon::test {
namespace {

// Reads from the modem's side until text has arrived; what was read.
std::string expectText(const PtyPair& modem, const std::string& text, int timeoutMs = 3000) {
  std::string seen;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    GetLineStatus(0);  // lets the provider's events run meanwhile
    auto bytes = modem.read(1, 20);
    seen.append(bytes.begin(), bytes.end());
  }
  return seen;
}

void say(const PtyPair& modem, const std::string& text) { modem.write(text.data(), text.size()); }

class ScriptedModem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitTAPI(), 1);
    ASSERT_NE(expectText(modem, "ATE0\r").find("ATE0"), std::string::npos);
    say(modem, "\r\nOK\r\n");
  }
  void TearDown() override { endTelephony(); }
  PtyPair modem;
  ModemsFile file{"Desk modem = " + modem.portName() + "\n"};
};

struct DialOutcome {
  const char* result;
  int status;
};

class DialResults : public ScriptedModem, public ::testing::WithParamInterface<DialOutcome> {};

TEST_P(DialResults, EndAsTheModemReports) {
  ASSERT_EQ(bindModem(2, 0), 1);
  ASSERT_EQ(MakeCall(2, "555-0100"), 1);
  EXPECT_EQ(GetLineStatus(2), 2);
  EXPECT_NE(expectText(modem, "ATD555-0100\r").find("ATD555-0100\r"), std::string::npos);
  say(modem, std::string("\r\n") + GetParam().result + "\r\n");
  EXPECT_EQ(waitLineStatus(2, GetParam().status), GetParam().status);
  if (GetParam().status == 4) {
    // The library drops the ended call and the provider hangs the modem up.
    EXPECT_NE(expectText(modem, "ATH\r").find("ATH\r"), std::string::npos);
    say(modem, "\r\nOK\r\n");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (modem::session().currentCall != 0 && std::chrono::steady_clock::now() < end) GetLineStatus(2);
    EXPECT_EQ(modem::session().currentCall, 0u);  // deallocated at idle
  }
  EXPECT_EQ(GetPortStatus(2), 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, DialResults,
                         ::testing::Values(DialOutcome{"BUSY", 5}, DialOutcome{"NO DIALTONE", 4},
                                           DialOutcome{"NO CARRIER", 4}, DialOutcome{"NO ANSWER", 4}),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.result; *p; ++p) {
                             if (*p != ' ') name += *p;
                           }
                           return name;
                         });

TEST_F(ScriptedModem, IncomingCallFromRingToRemoteHangUp) {
  ASSERT_EQ(bindModem(3, 0), 1);
  say(modem, "\r\nRING\r\n");
  EXPECT_EQ(waitLineStatus(3, 1), 1);
  EXPECT_NE(expectText(modem, "ATA\r").find("ATA\r"), std::string::npos);
  say(modem, "\r\nCONNECT 9600\r\nearly");
  EXPECT_EQ(waitLineStatus(3, 3), 3);
  EXPECT_EQ(GetPortStatus(3), 1);

  // The call's port is the channel's port: data both ways, the first bytes
  // that came with CONNECT included.
  std::string got;
  waitUntil([&] {
    unsigned char buffer[16];
    unsigned int n = 0;
    ReceiveData(3, buffer, sizeof buffer, &n);
    got.append(reinterpret_cast<char*>(buffer), n);
    return got.size() >= 5;
  });
  EXPECT_EQ(got, "early");
  unsigned int sent = 0;
  EXPECT_EQ(SendData(3, "hello", 5, &sent), 1);
  EXPECT_NE(expectText(modem, "hello").find("hello"), std::string::npos);

  say(modem, "\r\nNO CARRIER\r\n");
  EXPECT_EQ(waitLineStatus(3, 4), 4);
  EXPECT_EQ(GetPortStatus(3), 0);
  EXPECT_NE(expectText(modem, "ATH\r").find("ATH\r"), std::string::npos);
  say(modem, "\r\nOK\r\n");

  // The next call on the same modem is offered again.
  EXPECT_EQ(ClosePort(3), 1);
  say(modem, "\r\nRING\r\n");
  EXPECT_EQ(waitLineStatus(3, 1), 1);
}

TEST_F(ScriptedModem, OfferedCallIsAnsweredWithNoChannelBound) {
  say(modem, "\r\nRING\r\n");
  EXPECT_NE(expectText(modem, "ATA\r").find("ATA\r"), std::string::npos);
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(GetLineStatus(ch), 65535);
}

TEST_F(ScriptedModem, DropCallHangsUpWithTheEscape) {
  platform::setTimeScale(10);
  ASSERT_EQ(bindModem(1, 0), 1);
  ASSERT_EQ(MakeCall(1, "7"), 1);
  expectText(modem, "ATD7\r");
  say(modem, "\r\nCONNECT\r\n");
  ASSERT_EQ(waitLineStatus(1, 3), 3);
  EXPECT_EQ(DropCall(1), 1);
  EXPECT_EQ(GetLineStatus(1), 65535);
  EXPECT_EQ(GetPortStatus(1), 0);
  // A pty has no DTR: the provider escapes to command mode, then hangs up.
  std::string seen = expectText(modem, "+++");
  EXPECT_NE(seen.find("+++"), std::string::npos);
  say(modem, "\r\nOK\r\n");
  EXPECT_NE(expectText(modem, "ATH\r").find("ATH\r"), std::string::npos);
  say(modem, "\r\nOK\r\n");
  EXPECT_EQ(waitLineStatus(1, 4), 4);
}

}  // namespace
}  // namespace quillon::test
