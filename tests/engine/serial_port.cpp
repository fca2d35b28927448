// Ports and raw data on a real pty pair, as an application sees them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "QuillonWin32.h"
#include "support/library.h"
#include "support/pty_pair.h"

namespace {

using quillon::test::feedback;
using quillon::test::openChannel;
using quillon::test::PtyPair;

std::vector<std::uint8_t> allByteValues() {
  std::vector<std::uint8_t> v(256);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(OpenPort, MissingPortFailsWithItsName) {
  SetPortParam(0, "COM99", 9600, 8, 0, 0, 0, 0, 0);
  EXPECT_EQ(OpenPort(0), 0);
  EXPECT_EQ(feedback(0), "Can not open port COM99");
  EXPECT_EQ(GetPortStatus(0), 0);
}

TEST(OpenPort, SecondOpenIsRefusedAndThePortStaysOpen) {
  PtyPair pty;
  ASSERT_EQ(openChannel(1, pty.portName()), "");
  EXPECT_EQ(feedback(1), "");
  EXPECT_EQ(GetPortStatus(1), 1);
  EXPECT_EQ(OpenPort(1), 0);
  EXPECT_EQ(feedback(1), "Connection was already up.");
  EXPECT_EQ(GetPortStatus(1), 1);
  ClosePort(1);
}

TEST(OpenPort, SettingsOnAnOpenPortMarkItClosedUntilReopened) {
  PtyPair pty;
  ASSERT_EQ(openChannel(2, pty.portName()), "");
  ASSERT_EQ(SetPortParam(2, pty.portName().c_str(), 9600, 7, 2, 2, 0, 0, 0), 1);
  EXPECT_EQ(GetPortStatus(2), 0);
  EXPECT_EQ(ClosePort(2), 1);
  ASSERT_EQ(OpenPort(2), 1) << feedback(2);
  termios t;
  ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
  // The pty driver forces 8 bits without parity; the stop bits show the new settings.
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  ClosePort(2);
}

TEST(OpenPort, LineSettingsThatTheLineCannotTakeAreRefused) {
  PtyPair pty;
  struct {
    const char* what;
    unsigned char byteSize, stopBits, parity;
  } cases[] = {{"one and a half stop bits", 8, 1, 0}, {"nine data bits", 9, 0, 0}, {"parity 5", 8, 0, 5}};
  for (auto& c : cases) {
    SetPortParam(3, pty.portName().c_str(), 9600, c.byteSize, c.stopBits, c.parity, 0, 0, 0);
    EXPECT_EQ(OpenPort(3), 0) << c.what;
    EXPECT_EQ(feedback(3), "SetCommState() failed for port " + pty.path()) << c.what;
    EXPECT_EQ(GetPortStatus(3), 0);
    ClosePort(3);
  }
}

TEST(OpenPort, AnyIntegerBaudRateAndEveryParity) {
  PtyPair pty;
  for (unsigned char parity = 0; parity <= 4; ++parity) {
    SetPortParam(4, pty.portName().c_str(), 12345, 8, 0, parity, 0, 0, 0);
    EXPECT_EQ(OpenPort(4), 1) << "parity " << int(parity) << ": " << feedback(4);
    ClosePort(4);
  }
}

TEST(OpenPort, NoFlowControlLeavesTheFlowSettingsAsRead) {
  PtyPair pty;
  termios t;
  tcgetattr(pty.master(), &t);
  t.c_iflag |= IXON;
  t.c_cflag &= ~CRTSCTS;
  tcsetattr(pty.master(), TCSANOW, &t);
  ASSERT_EQ(openChannel(5, pty.portName()), "");
  tcgetattr(pty.master(), &t);
  EXPECT_TRUE(t.c_iflag & IXON);
  ClosePort(5);
  SetPortParam(5, pty.portName().c_str(), 9600, 8, 0, 0, 1, 0, 0);
  ASSERT_EQ(OpenPort(5), 1);
  tcgetattr(pty.master(), &t);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  ClosePort(5);
}

TEST(SetPortParam, RefusalsStoreNothing) {
  EXPECT_EQ(SetPortParam(0, "COM1", 9600, 8, 0, 0, 0, 1, 0), 0);
  EXPECT_EQ(feedback(0), "Modem selection is not valid.");
  EXPECT_EQ(SetPortParam(0, "ttyUSB1234", 9600, 8, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(feedback(0), "Port name is too long: at most 9 characters.");
  // Nothing stored: modemIndex is still its load value 0.
  EXPECT_EQ(XferStart(0), 0);
  EXPECT_EQ(feedback(0), "Line is not connected yet.");
  // With useModem 0 the index is ignored and the channel has no modem.
  EXPECT_EQ(SetPortParam(0, "COM1", 9600, 8, 0, 0, 0, 0, 7), 1);
  EXPECT_EQ(XferStart(0), 0);
  EXPECT_EQ(feedback(0), "COM1 is not open yet.");
}

TEST(RawData, NothingWaitingReturnsAtOnce) {
  PtyPair pty;
  ASSERT_EQ(openChannel(0, pty.portName()), "");
  unsigned char buffer[16];
  unsigned received = 99;
  EXPECT_EQ(ReceiveData(0, buffer, sizeof buffer, &received), 1);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(GetInputDataCount(0), 0);
  ClosePort(0);
}

TEST(RawData, ReceiveTakesAtMostTheMaximum) {
  PtyPair pty;
  ASSERT_EQ(openChannel(7, pty.portName()), "");
  pty.write(std::vector<std::uint8_t>(25, 'q'));
  quillon::test::waitUntil([] { return GetInputDataCount(7) >= 25; });
  EXPECT_EQ(GetInputDataCount(7), 25);
  unsigned char buffer[32];
  unsigned received = 0;
  ReceiveData(7, buffer, 10, &received);
  EXPECT_EQ(received, 10u);
  EXPECT_EQ(GetInputDataCount(7), 15);
  ClosePort(7);
}

TEST(RawData, EveryByteValueBothWaysIntact) {
  PtyPair pty;
  ASSERT_EQ(openChannel(6, pty.portName()), "");
  std::vector<std::uint8_t> bytes = allByteValues();
  unsigned sent = 0;
  ASSERT_EQ(SendData(6, bytes.data(), 256, &sent), 1);
  EXPECT_EQ(sent, 256u);
  EXPECT_EQ(pty.read(256), bytes);

  pty.write(bytes);
  std::vector<std::uint8_t> got;
  quillon::test::waitUntil([&] {
    unsigned char buffer[300];
    unsigned received = 0;
    ReceiveData(6, buffer, sizeof buffer, &received);
    got.insert(got.end(), buffer, buffer + received);
    return got.size() >= 256;
  });
  EXPECT_EQ(got, bytes);
  ClosePort(6);
}

TEST(RawData, LongSendGoesOutWholeAndInOrder) {
  PtyPair pty;
  ASSERT_EQ(openChannel(1, pty.portName()), "");
  std::vector<std::uint8_t> bytes(10000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  unsigned sent = 0;
  ASSERT_EQ(SendData(1, bytes.data(), static_cast<unsigned>(bytes.size()), &sent), 1);
  EXPECT_EQ(sent, bytes.size());
  EXPECT_EQ(pty.read(bytes.size()), bytes);
  EXPECT_EQ(SendData(1, bytes.data(), 0, &sent), 1);
  EXPECT_EQ(sent, 0u);
  ClosePort(1);
}

// Nobody reads the far end: a call hands over what the port can hold within
// its bound and says how much, never the length asked for; what it took
// all goes out once the far end reads, in order, and the rest is the
// caller's to send again.
TEST(RawData, ALineThatTakesNothingMoreGetsOnlyWhatThePortHoldsAndTheCallSaysSo) {
  PtyPair pty;
  ASSERT_EQ(openChannel(1, pty.portName()), "");
  std::vector<std::uint8_t> bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  unsigned sent = 0;
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(SendData(1, bytes.data(), static_cast<unsigned>(bytes.size()), &sent), 1);
  auto took = std::chrono::steady_clock::now() - before;
  // Its bound is 500 ms of waiting: never less, and more only by what a
  // loaded machine adds, far from a call that waits for the line to move.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(took, std::chrono::milliseconds(400)) << "the call waited for the line within its bound";
  EXPECT_GT(sent, 32768u) << "the port's own buffer and the system's hold this much";
  EXPECT_LT(sent, bytes.size());
  EXPECT_EQ(feedback(1), "The line took only " + std::to_string(sent) + " of " + std::to_string(bytes.size()) +
                             " bytes within 500 ms; the rest was not sent.");
  // The far end reads; later calls move what the port still holds.
  std::vector<std::uint8_t> got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < sent && std::chrono::steady_clock::now() < end) {
    GetInputDataCount(1);
    std::vector<std::uint8_t> piece = pty.read(sent - got.size(), 50);
    got.insert(got.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(got, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + sent));
  EXPECT_TRUE(pty.drain(100).empty()) << "more came out than the call said it took";
  ClosePort(1);
}

// The far end of the line is closed (a device pulled out): each raw call
// that meets it reports nothing moved and says why.
TEST(RawData, ALineThatIsGoneMovesNothingAndSaysSo) {
  auto pty = std::make_unique<PtyPair>();
  std::string port = pty->portName();
  ASSERT_EQ(openChannel(3, port), "");
  pty.reset();
  std::uint8_t buffer[16] = {1, 2, 3};
  unsigned n = 99;
  const std::string gone = "The port " + port + " stopped answering: the device is gone or the line was closed.";
  ASSERT_EQ(ReceiveData(3, buffer, sizeof buffer, &n), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(feedback(3), gone);
  ASSERT_EQ(SendData(3, buffer, sizeof buffer, &n), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(feedback(3), gone);
  EXPECT_EQ(GetInputDataCount(3), 0);
  EXPECT_EQ(feedback(3), gone);
  ClosePort(3);
}

TEST(ControlLines, SilentOnAClosedPortAndZeroWithoutModemLines) {
  int status = 1234;
  EXPECT_EQ(EscapeCommFunc(2, 5), 1);
  EXPECT_EQ(GetCommStatus(2, &status), 1);
  EXPECT_EQ(status, 0);
  PtyPair pty;
  ASSERT_EQ(openChannel(2, pty.portName()), "");
  for (int code = 1; code <= 9; ++code) EXPECT_EQ(EscapeCommFunc(2, code), 1) << code;
  status = 1234;
  EXPECT_EQ(GetCommStatus(2, &status), 1);
  EXPECT_EQ(status, 0);  // a pty has no modem lines
  ClosePort(2);
}

TEST(ClosePort, ReleasesThePortForANewOpen) {
  PtyPair pty;
  ASSERT_EQ(openChannel(3, pty.portName()), "");
  EXPECT_EQ(ClosePort(3), 1);
  EXPECT_EQ(GetPortStatus(3), 0);
  EXPECT_EQ(GetXferStatus(3), XferStatusReady);
  EXPECT_EQ(GetLineStatus(3), 65535);
  EXPECT_EQ(OpenPort(3), 1) << feedback(3);
  ClosePort(3);
}

// The port is opened for exclusive use; the flag lives on the device, so a
// port left exclusive would refuse every later program (root aside).
TEST(ClosePort, LeavesThePortOpenToOthers) {
  PtyPair pty;
  // The flag is the device's, so any descriptor of it shows it. (root may
  // open an exclusive port, so this one can look while the library has it.)
  auto exclusive = [&pty] {
    int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int flag = -1;
    if (fd >= 0 && ioctl(fd, TIOCGEXCL, &flag) != 0) flag = -1;
    if (fd >= 0) close(fd);
    return flag;
  };
  ASSERT_EQ(openChannel(4, pty.portName()), "");
  if (exclusive() < 0) GTEST_SKIP() << "only root can look at an exclusive port";
  EXPECT_EQ(exclusive(), 1) << "the port is not exclusive while open";
  ClosePort(4);
  EXPECT_EQ(exclusive(), 0);
}

}  // namespace
