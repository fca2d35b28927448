// Whole calls between two channels of the library, each on a modem of the
// Hayes modem emulator: dial, ring, answer, data over the call, hang-ups,
// busy, and file transfers over the call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "channel/channel.h"
#include "engine/modem_support.h"
#include "support/library.h"

namespace quillon::test {
namespace {

constexpr int kCaller = 0;
constexpr int kAnswerer = 3;

// Polls both channels' line status until each reads want. The states on
// the way (proceeding, answering) are not looked for here: one poll
// delivers every event that is due, so a poll that comes late finds the
// call connected already. The scripted-modem tests hold the modem's next
// word and see each of them.
bool waitBoth(int want, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int a = GetLineStatus(kCaller);
    int b = GetLineStatus(kAnswerer);
    if (a == want && b == want) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string receiveAll(int channel, std::size_t want, int timeoutMs = 3000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    char buffer[512];
    unsigned int n = 0;
    ReceiveData(channel, buffer, sizeof buffer, &n);
    got.append(buffer, n);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return got;
}

class EmulatedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTimeScale(20);  // the provider's escape guard times, the watchdog
    ASSERT_EQ(InitTAPI(), 1);
    ASSERT_EQ(GetModemCount(), static_cast<int>(sim.ports().size()));
    ASSERT_EQ(bindModem(kCaller, 0), 1);
    ASSERT_EQ(bindModem(kAnswerer, 1), 1);
  }
  void TearDown() override { endTelephony(); }
  // Dials from the caller to the answerer and waits for both to connect.
  void connect() {
    ASSERT_EQ(WaitForCall(kAnswerer), 1);
    ASSERT_EQ(MakeCall(kCaller, "200"), 1);
    ASSERT_TRUE(waitBoth(3)) << GetLineStatus(kCaller) << " " << GetLineStatus(kAnswerer);
  }
  ModemSim sim{{"--guard-ms", "10", "--ring-ms", "100", "100", "200", "300"}};
  ModemsFile file{"Line A = " + sim.ports()[0] + "\nLine B = " + sim.ports()[1] + "\nLine C = " +
                  sim.ports()[2] + "\n"};
};

TEST_F(EmulatedCall, DialAnswerDataAndHangUp) {
  connect();
  EXPECT_EQ(GetPortStatus(kCaller), 1);
  EXPECT_EQ(GetPortStatus(kAnswerer), 1);
  EXPECT_EQ(channelTable().channels[kCaller].line.modemCallUsed.load(), 1);
  EXPECT_EQ(channelTable().channels[kAnswerer].line.modemCallUsed.load(), 1);

  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  unsigned int sent = 0;
  ASSERT_EQ(SendData(kCaller, bytes.data(), static_cast<unsigned>(bytes.size()), &sent), 1);
  EXPECT_EQ(receiveAll(kAnswerer, bytes.size()), bytes);
  ASSERT_EQ(SendData(kAnswerer, "over", 4, &sent), 1);
  EXPECT_EQ(receiveAll(kCaller, 4), "over");

  // The caller hangs up; the answerer hears the carrier go.
  EXPECT_EQ(DropCall(kCaller), 1);
  EXPECT_EQ(GetLineStatus(kCaller), 65535);
  EXPECT_EQ(waitLineStatus(kAnswerer, 4), 4);
  EXPECT_EQ(GetPortStatus(kAnswerer), 0);
  EXPECT_EQ(waitLineStatus(kCaller, 4), 4);
  EXPECT_EQ(ClosePort(kAnswerer), 1);

  // Both modems are free again once the modem has hung up: the answerer can
  // call back.
  int dialled = 0;
  waitUntil([&] { return (dialled = MakeCall(kAnswerer, "100")) == 1; });
  ASSERT_EQ(dialled, 1) << feedback(kAnswerer);
  ASSERT_TRUE(waitBoth(3));
  EXPECT_EQ(CloseTAPI(), 1);
}

TEST_F(EmulatedCall, CalledModemInACallIsBusy) {
  connect();
  ASSERT_EQ(bindModem(5, 2), 1);
  ASSERT_EQ(MakeCall(5, "200"), 1);
  EXPECT_EQ(waitLineStatus(5, 5), 5);
  EXPECT_EQ(GetPortStatus(5), 0);
  EXPECT_EQ(GetLineStatus(kAnswerer), 3);  // the call in progress goes on
}

// A transfer over the call: an upload on the caller, a download on the
// answerer, both by the library.
class TransferOverCall : public EmulatedCall {
 protected:
  void startTransfer(unsigned char protocol, std::size_t size) {
    std::ofstream(out.path() + "/sent.bin", std::ios::binary) << pattern(size);
    ASSERT_EQ(XferSetParam(kAnswerer, XferDownload, protocol), 1);
    ASSERT_EQ(XferSetWorkDir(kAnswerer, in.path().c_str()), 1);
    ASSERT_EQ(XferSetDstFile(kAnswerer, "sent.bin"), 1);
    ASSERT_EQ(XferSetParam(kCaller, XferUpload, protocol), 1);
    ASSERT_EQ(XferSetWorkDir(kCaller, out.path().c_str()), 1);
    ASSERT_EQ(XferAddFile(kCaller, "sent.bin"), 1);
    ASSERT_EQ(XferStart(kAnswerer), 1);
    ASSERT_EQ(XferStart(kCaller), 1);
  }
  static std::string pattern(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
  }
  struct Dir {
    Dir() {
      char name[] = "/tmp/quillon-call-XXXXXX";
      p = mkdtemp(name);
    }
    ~Dir() { std::filesystem::remove_all(p); }
    const std::string& path() const { return p; }
    std::string p;
  } out, in;
};

int waitXfer(int channel, int want, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int s = GetXferStatus(channel);
  while (s != want && std::chrono::steady_clock::now() < end) {
    GetLineStatus(channel);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s = GetXferStatus(channel);
  }
  return s;
}

class FileOverCall : public TransferOverCall, public ::testing::WithParamInterface<unsigned char> {};

TEST_P(FileOverCall, ArrivesWhole) {
  connect();
  startTransfer(GetParam(), 20000);
  EXPECT_EQ(waitXfer(kCaller, 6, 20000), 6) << feedback(kCaller);
  EXPECT_EQ(waitXfer(kAnswerer, 6, 5000), 6) << feedback(kAnswerer);
  std::ifstream got(in.path() + "/sent.bin", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  // XModem pads the last block; the file's start is the data sent.
  EXPECT_GE(data.size(), 20000u);
  EXPECT_EQ(data.substr(0, 20000), pattern(20000));
  EXPECT_EQ(GetLineStatus(kCaller), 3);  // the call outlives the transfer
}

INSTANTIATE_TEST_SUITE_P(Protocols, FileOverCall, ::testing::Values(1, 5), [](const auto& info) {
  return std::string(info.param == 1 ? "XModemCrc" : "ZModem");
});

TEST_F(TransferOverCall, DropCallDuringATransferStopsItFirst) {
  platform::setTimeScale(50);  // the far end's two-minute time-out
  connect();
  startTransfer(1, 2000000);
  ASSERT_EQ(waitXfer(kCaller, 4, 5000), 4);
  // Status 4 comes before the first block: the call drops once the far end
  // has data, so that there is a written part for it to close.
  ASSERT_TRUE(waitUntil([] { return XferGetCurrBytes(kAnswerer) > 0; })) << feedback(kAnswerer);
  EXPECT_EQ(DropCall(kCaller), 1);
  EXPECT_EQ(GetXferStatus(kCaller), XferStatusReady);
  EXPECT_EQ(channelTable().channels[kCaller].xfer.busy.load(), 0);
  // The far end loses the call; its transfer ends at its time-out and the
  // file written so far is closed.
  EXPECT_EQ(waitLineStatus(kAnswerer, 4), 4);
  EXPECT_EQ(GetPortStatus(kAnswerer), 0);
  EXPECT_EQ(waitXfer(kAnswerer, 1, 15000), 1);
  Channel& answerer = channelTable().channels[kAnswerer];
  EXPECT_TRUE(transferEnded(kAnswerer, std::chrono::seconds(10)));
  EXPECT_FALSE(answerer.xfer.fileHandle.open);  // closed by the worker as it ended
  EXPECT_GT(std::filesystem::file_size(in.path() + "/sent.bin"), 0u);
}

}  // namespace
}  // namespace quillon::test
