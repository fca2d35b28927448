// The telephony session and the modem list, and the refusals of the call
// exports, against the POSIX line provider with modems on pty pairs.
#include <gtest/gtest.h>

#include <string>

#include "channel/channel.h"
#include "engine/modem_support.h"
#include "support/library.h"
#include "support/pty_pair.h"

namespace quillon::test {
namespace {

// Passing -1 reads the text that belongs to no channel, where session and modem-list failures
// land.
std::string general() { return feedback(-1); }

// Takes the getter as a pointer so that GetModemName and GetModemPort go through the same length
// check. The starting values disagree on purpose: a getter that wrote nothing would leave length
// -1 against the one character of "x" and fail. The getter's own return value comes back through
// result, its text as the return value.
std::string entry(int (*get)(unsigned short, char*, int*), unsigned short index, int& result) {
  char buffer[50] = "x";
  int length = -1;
  result = get(index, buffer, &length);
  EXPECT_EQ(length, static_cast<int>(std::string(buffer).size()));
  return buffer;
}

// Holds only while no earlier test in the same process has opened a session: the modem count
// survives CloseTAPI, and an unbound channel reads 65535 rather than 0 once InitTAPI has run.
TEST(ModemSession, LoadStateBeforeAnySession) {
  EXPECT_EQ(GetModemCount(), 0);
  EXPECT_EQ(GetLineStatus(2), 0);
  // At load no channel has a modem index of -1, so the session check speaks.
  EXPECT_EQ(MakeCall(0, "123"), 0);
  EXPECT_EQ(general(), "TAPI is not initialized yet.");
  EXPECT_EQ(CloseTAPI(), 0);
  EXPECT_EQ(general(), "TAPI was not initialized yet.");
  int result = -1;
  EXPECT_EQ(entry(GetModemName, 0, result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(general(), "Modem choice is not valid.");
}

// Skipped entries leave no gap in the numbering: "Fax room" is the fourth entry of the file but
// index 1 of the list. Its port comes back without the /dev/ prefix.
TEST(ModemSession, ListsDataModemsOnly) {
  PtyPair a, b, c, d;
  ModemsFile file("# office modems\n"
                  "Office modem = " + a.portName() + "\n"
                  "Standard Modem = " + b.portName() + "\n"
                  "\n"
                  "Voice line = " + c.portName() + " voice\n"
                  "Fax room = /dev/" + d.portName() + "\n");
  // Declared after the pty pairs and the modems file, so it is destroyed first and the session
  // ends while both still exist.
  Telephony tapi;
  ASSERT_EQ(tapi.started(), 1);
  EXPECT_EQ(GetModemCount(), 2);
  int result = 0;
  EXPECT_EQ(entry(GetModemName, 0, result), "Office modem");
  EXPECT_EQ(entry(GetModemPort, 0, result), a.portName());
  EXPECT_EQ(entry(GetModemName, 1, result), "Fax room");
  EXPECT_EQ(entry(GetModemPort, 1, result), d.portName());
  EXPECT_EQ(result, 1);
  // Index 2 equals the count, so it is the first one out of range.
  EXPECT_EQ(entry(GetModemPort, 2, result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(general(), "Modem choice is not valid.");

  for (int ch = 0; ch < 8; ++ch) {
    EXPECT_EQ(GetLineStatus(ch), 65535);
    EXPECT_EQ(GetPortStatus(ch), 0);
  }
  EXPECT_EQ(InitTAPI(), 0);
  EXPECT_EQ(general(), "TAPI was initialized already.");

  // Closing the session keeps the modem list. The session reopened below is ended by tapi's
  // destructor.
  EXPECT_EQ(CloseTAPI(), 1);
  EXPECT_EQ(GetModemCount(), 2);
  EXPECT_EQ(CloseTAPI(), 0);
  EXPECT_EQ(general(), "TAPI was not initialized yet.");
  EXPECT_EQ(InitTAPI(), 1);  // a second session
  EXPECT_EQ(GetModemCount(), 2);
}

// A device that is filtered out still counts as installed: InitTAPI succeeds with an empty list,
// whereas a file without devices makes it fail.
TEST(ModemSession, OnlyStandardModemStartsWithNone) {
  PtyPair a;
  ModemsFile file("Standard Modem = " + a.portName() + "\n");
  Telephony tapi;
  EXPECT_EQ(tapi.started(), 1);
  EXPECT_EQ(GetModemCount(), 0);
}

TEST(ModemSession, NoDevicesAtAll) {
  ModemsFile file("# nothing here\n");
  EXPECT_EQ(InitTAPI(), 0);
  EXPECT_EQ(general(), "There is no modem installed on your PC.");
  EXPECT_EQ(GetModemCount(), 0);
}

TEST(ModemSession, TablesAreNeverOverrun) {
  PtyPair a;
  char link[] = "/tmp/quillon-long-port-XXXXXX";
  ASSERT_NE(mkdtemp(link), nullptr);
  std::string longPort = std::string(link) + "/modem";
  // The link gives a real pty a path of 35 characters.
  ASSERT_EQ(symlink(a.path().c_str(), longPort.c_str()), 0);
  std::string text = "Long port = " + longPort + "\n";
  std::string longName(60, 'n');
  // Past the hundred line devices and the thirty modems of the tables.
  for (int i = 0; i < 110; ++i) text += longName + std::to_string(i) + " = ttyNONE" + std::to_string(i) + "\n";
  ModemsFile file(text);
  Telephony tapi;
  ASSERT_EQ(tapi.started(), 1);
  EXPECT_EQ(GetModemCount(), 30);
  int result = 0;
  // The port would not fit: left out, not cut.
  EXPECT_EQ(entry(GetModemPort, 0, result), "");
  EXPECT_EQ(result, 1);
  // Index 0 is "Long port", so index 29 holds the name built with i = 28. Its 62 characters are
  // cut to 49, which with the terminator fill the 50-byte buffer of entry; the number at the end
  // is lost.
  EXPECT_EQ(entry(GetModemName, 29, result), std::string(49, 'n'));
  EXPECT_EQ(entry(GetModemPort, 29, result), "");
  // The link has to go first, because rmdir removes only an empty directory.
  unlink(longPort.c_str());
  rmdir(link);
}

// The refusals of the call exports: result, text and where it lands.
struct Refusal {
  const char* what;
  // A plain function pointer, so the lambdas in the table can't capture anything and must name
  // fixed channels that the test body sets up.
  int (*call)();
  int result;
  const char* text;
  int textChannel;  // -1 for the general text
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class ModemRefusals : public ::testing::TestWithParam<Refusal> {};

// The table relies on this setup: channel 1 has a modem with a real port, channel 2 one whose port
// doesn't exist, channel 3 a port without a modem. Binding channel 2 still succeeds; the missing
// port shows only when a call is tried.
TEST_P(ModemRefusals, ReportAsDocumented) {
  PtyPair a;
  ModemsFile file("Desk = " + a.portName() + "\nGone = ttyQUILLONNONE\n");
  Telephony tapi;
  ASSERT_EQ(tapi.started(), 1);
  ASSERT_EQ(GetModemCount(), 2);
  ASSERT_EQ(bindModem(1, 0), 1);
  ASSERT_EQ(bindModem(2, 1), 1);
  ASSERT_EQ(SetPortParam(3, "pts/0", 9600, 8, 0, 0, 0, 0, 7), 1);  // no modem
  feedback(-1);
  const Refusal& r = GetParam();
  // The call must come before the text is read, since it is what sets the text.
  EXPECT_EQ(r.call(), r.result);
  EXPECT_EQ(feedback(r.textChannel), r.text);
}

// Valid channels are 0 to 7, and a bad one reports in the general text. GetLineStatus then returns
// the bad number itself, 10 here, not 0. DropCall on channel 3 also reports in the general text,
// unlike MakeCall and WaitForCall on that channel. The carriage return in "123\rATZ" would end the
// dial command and start a second one.
const Refusal kRefusals[] = {
    {"DialWithoutModem", [] { return MakeCall(3, "123"); }, 0, "Dial-out is not allowed for this port.", 3},
    {"WaitWithoutModem", [] { return WaitForCall(3); }, 0, "Wait-for-call is not allowed for this port.", 3},
    {"DropWithoutModem", [] { return DropCall(3); }, 0, "The modem choice is not valid.", -1},
    {"EmptyNumber", [] { return MakeCall(1, ""); }, 0, "Phone number is empty.", 1},
    {"LineNotOpen",
     [] { return MakeCall(2, "123"); }, 0,
     "Can not open the phone line, please close down your application and then restart it.", 2},
    {"WaitLineNotOpen",
     [] { return WaitForCall(2); }, 0,
     "Can not open the phone line, please close down your application and then restart it.", 2},
    {"CommandInNumber", [] { return MakeCall(1, "123\rATZ"); }, 0, "Can not dial out.", 1},
    {"NumberTooLong", [] { return MakeCall(1, std::string(104, '5').c_str()); }, 0, "Can not dial out.", 1},
    {"BadChannel", [] { return MakeCall(8, "123"); }, 0, "Communication channel ID is not valid.", -1},
    {"BadChannelWait", [] { return WaitForCall(65536 + 9); }, 0, "Communication channel ID is not valid.", -1},
    {"BadChannelDrop", [] { return DropCall(-1); }, 0, "Communication channel ID is not valid.", -1},
    {"BadChannelStatus", [] { return GetLineStatus(10); }, 10, "Communication channel ID is not valid.", -1},
    {"WaitReady", [] { return WaitForCall(1); }, 1, "", 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModemRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.what); });

// An empty number is refused only after the channel has been prepared for a call, so a result of 0
// doesn't mean that nothing changed.
TEST(ModemRefusalsState, EmptyNumberPreparesTheChannel) {
  PtyPair a;
  ModemsFile file("Desk = " + a.portName() + "\n");
  Telephony tapi;
  ASSERT_EQ(tapi.started(), 1);
  ASSERT_EQ(bindModem(4, 0), 1);
  Channel& ch = channelTable().channels[4];
  EXPECT_EQ(ch.line.modemCallUsed.load(), 0);
  EXPECT_EQ(MakeCall(4, ""), 0);
  EXPECT_EQ(GetLineStatus(4), 65535);
  EXPECT_EQ(ch.portState.port.state, platform::HandleState::invalid);
  EXPECT_EQ(ch.line.modemCallUsed.load(), 1);
}

// Here the refusal comes before any preparation, so a directly opened port stays open and usable.
TEST(ModemRefusalsState, NoModemChangesNothing) {
  PtyPair a;
  ModemsFile file("Desk = " + a.portName() + "\n");
  Telephony tapi;
  ASSERT_EQ(tapi.started(), 1);
  ASSERT_EQ(openChannel(5, a.portName()), "");
  EXPECT_EQ(MakeCall(5, "123"), 0);
  Channel& ch = channelTable().channels[5];
  EXPECT_EQ(ch.line.modemCallUsed.load(), 0);
  EXPECT_EQ(GetPortStatus(5), 1);
  EXPECT_EQ(GetLineStatus(5), 65535);
}

// Needs no open session, hence no Telephony object. DropCall returns 0, yet the port is already
// closed by then.
TEST(ModemRefusalsState, DropBeforeSessionClosesThePortFirst) {
  PtyPair a;
  ASSERT_EQ(openChannel(6, a.portName()), "");
  EXPECT_EQ(DropCall(6), 0);
  EXPECT_EQ(general(), "TAPI is not initialized yet.");
  EXPECT_EQ(GetPortStatus(6), 0);
  EXPECT_EQ(GetLineStatus(6), 65535);
  EXPECT_EQ(GetXferStatus(6), XferStatusReady);
}

}  // namespace
}  // namespace quillon::test
