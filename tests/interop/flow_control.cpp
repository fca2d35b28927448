// Software flow control on a port opened with flow code 1: the far end's
// XOFF stops the library's output for as long as it holds, and XON lets it
// go on, in the middle of a ZModem and a Kermit upload to the real peers;
// the file arrives whole. A pseudo-terminal honours XON/XOFF in its line
// discipline when IXON is on, which flow code 1 leaves as the port has it.
// RTS/CTS (flow code 2) cannot be driven on a pseudo-terminal: it has no
// modem lines, so that code is not exercised here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "QuillonWin32.h"
#include "interop/stop_watch.h"
#include "platform/thread.h"
#include "quillon_test/files.hpp"
#include "quillon_test/kermit_script.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/library.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stress::Clock;
using stress::WatchedCable;

constexpr int kChannel = 0;
constexpr char kXoff = 0x13;
constexpr char kXon = 0x11;

// The tty as a device configured for XON/XOFF would be: IXON on.
void honourXonXoff(const std::string& portName) {
  int fd = ::open(("/dev/" + portName).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t;
  tcgetattr(fd, &t);
  t.c_iflag |= IXON;
  tcsetattr(fd, TCSANOW, &t);
  ::close(fd);
}

struct FlowCase {
  const char* name;
  int protocol;
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class FlowControl : public ::testing::TestWithParam<FlowCase> {
 protected:
  void TearDown() override {
    XferStop(kChannel);
    ClosePort(kChannel);
  }
  TempDir dir_{"quillon-flow"};
};

TEST_P(FlowControl, AnXoffHeldForThreeSecondsStopsTheUploadAndXonLetsItFinishWhole) {
  const FlowCase& c = GetParam();
  if (!findProgram("rz") || !findProgram("kermit")) GTEST_SKIP() << "the peers are not installed";
  WatchedCable cable;
  honourXonXoff(cable.portA());
  const Bytes content = randomBytes(96 * 1024, 21);
  fs::path from = dir_.subdir("from");
  fs::path to = dir_.subdir("to");
  writeFile(from / "flow.bin", content);

  SetPortParam(kChannel, cable.portA().c_str(), 115200, 8, 0, 0, 1, 0, 0);
  ASSERT_EQ(OpenPort(kChannel), 1) << feedback(kChannel);
  // At 115200 the file takes some eight seconds, so the hold lands in it.
  cable.relay().pace(0, 11520);
  std::unique_ptr<PeerProcess> peer;
  if (c.protocol == 5) {
    peer = std::make_unique<PeerProcess>(
        lrzsz::peer(lrzsz::zmodemReceive(), "/dev/" + cable.portB(), to, dir_ / "peer.log"));
  } else {
    KermitScript script;
    script.line = "/dev/" + cable.portB();
    script.action = KermitScript::Action::Receive;
    peer = std::make_unique<PeerProcess>(kermitPeer(writeKermitScript(dir_ / "peer.ksc", script), to, dir_ / "peer.log"));
    std::this_thread::sleep_for(500ms);  // C-Kermit opens its line
  }
  XferSetParam(kChannel, XferUpload, static_cast<unsigned char>(c.protocol));
  XferSetWorkDir(kChannel, from.c_str());
  XferClearAllFiles(kChannel);
  XferAddFile(kChannel, "flow.bin");
  ASSERT_EQ(XferStart(kChannel), 1) << feedback(kChannel);

  auto end = Clock::now() + 20s;
  while (cable.relay().seen(0) < 30 * 1024 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_GE(cable.relay().seen(0), 30u * 1024) << "the upload did not get going";
  cable.relay().inject(0, std::string(1, kXoff));
  // What the system had already taken from the port still comes out (the
  // relay reads it at the line's pace); then nothing while the XOFF holds.
  std::size_t held = cable.relay().settle(0, 500ms);
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(cable.relay().seen(0), held) << "bytes came out while the XOFF held";
  EXPECT_NE(GetXferStatus(kChannel), XferStatusFailed) << feedback(kChannel);
  cable.relay().inject(0, std::string(1, kXon));

  ASSERT_TRUE(transferEnded(kChannel, 60s));
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete) << feedback(kChannel);
  peer->wait(20s);
  EXPECT_TRUE(bytesEqual(content, readFile(to / "flow.bin")));
}

INSTANTIATE_TEST_SUITE_P(Uploads, FlowControl,
                         ::testing::Values(FlowCase{"ZmodemToRz", 5}, FlowCase{"KermitToCKermit", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::test
