// Download folders that fail under the receiver: a disk that fills up in
// the middle of a file, and a folder where no file can be created. Every
// protocol, the library sending to itself through the line simulator. Each
// end stops with status 1 and a message; what was received before the
// fault stays: earlier files of a batch whole, the file that met the full
// disk holding a prefix of what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "api/faulty_folder.h"
#include "channel/channel.h"
#include "platform/thread.h"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/library.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSender = 0;
constexpr int kReceiver = 1;
// Engine time runs this much faster, so a sender left waiting by a receiver
// that stopped without a word gives up after 120 engine seconds in 6 real ones.
constexpr std::uint32_t kTimeScale = 20;

struct ProtocolCase {
  const char* name;
  int protocol;
};

const ProtocolCase kProtocols[] = {
    {"XModem", 0}, {"XModemCrc", 1}, {"XModem1k", 2}, {"YModem", 3}, {"YModemG", 4}, {"ZModem", 5}, {"Kermit", 6},
};

bool isBatch(int protocol) { return protocol >= 3; }

// Content no protocol alters: XModem cannot tell a last 0x1A from padding.
Bytes content(std::size_t size, std::uint64_t seed) {
  Bytes b = randomBytes(size, seed);
  if (!b.empty() && b.back() == 0x1A) b.back() = 0x1B;
  return b;
}

class FolderFault : public ::testing::TestWithParam<ProtocolCase> {
 protected:
  void TearDown() override {
    XferStop(kSender);
    XferStop(kReceiver);
    ClosePort(kSender);
    ClosePort(kReceiver);
    platform::setTimeScale(1);
  }

  // The files of the case: a small one and, behind it in a batch, a large
  // one; the single-file protocols send the large one alone.
  std::vector<std::string> names() const {
    return isBatch(GetParam().protocol) ? std::vector<std::string>{"first.bin", "second.bin"}
                                        : std::vector<std::string>{"only.bin"};
  }

  // Writes the case's files into a folder of their own, before the fault
  // is set up (a file-size limit holds for this process's every write).
  void writeSent() {
    std::vector<std::string> files = names();
    for (std::size_t i = 0; i < files.size(); ++i) {
      sent.push_back(content(files.size() == 2 && i == 0 ? 20000 : 300000, 7 + i));
      writeFile(from / files[i], sent.back());
    }
  }

  // Sends the case's files into `to`, and waits until both ends have stopped.
  void transfer(const fs::path& to) {
    int protocol = GetParam().protocol;
    std::vector<std::string> files = names();
    platform::setTimeScale(kTimeScale);
    line = std::make_unique<LineSim>();
    ASSERT_EQ(openChannel(kSender, line->portA()), "");
    ASSERT_EQ(openChannel(kReceiver, line->portB()), "");
    XferSetParam(kReceiver, XferDownload, static_cast<unsigned char>(protocol));
    XferSetWorkDir(kReceiver, to.c_str());
    XferSetDstFile(kReceiver, files[0].c_str());
    XferSetParam(kSender, XferUpload, static_cast<unsigned char>(protocol));
    XferSetWorkDir(kSender, from.c_str());
    XferClearAllFiles(kSender);
    for (const auto& n : files) XferAddFile(kSender, n.c_str());
    ASSERT_EQ(XferStart(kReceiver), 1) << feedback(kReceiver);
    ASSERT_EQ(XferStart(kSender), 1) << feedback(kSender);
    ASSERT_TRUE(transferEnded(kReceiver, 60s)) << "the receiver did not stop";
    ASSERT_TRUE(transferEnded(kSender, 60s)) << "the sender did not stop";
    receiverText = feedback(kReceiver);
    senderText = feedback(kSender);
  }

  // The sender ends too, saying so: a retry text would promise more.
  void expectSenderEnded() {
    EXPECT_EQ(GetXferStatus(kSender), XferStatusFailed) << senderText;
    EXPECT_FALSE(senderText.empty());
    EXPECT_EQ(senderText.find("try again"), std::string::npos) << senderText;
  }

  TempDir dir{"quillon-faults"};
  fs::path from = dir.subdir("from");
  std::unique_ptr<LineSim> line;
  std::vector<Bytes> sent;
  std::string receiverText;
  std::string senderText;
};

TEST_P(FolderFault, DiskFillsUpDuringTheLastFile) {
  fs::path to = dir / "to";
  writeSent();
  FullDiskFolder disk(to, 128 * 1024);
  if (!disk.ready()) GTEST_SKIP() << "no way to fill a disk here: " << disk.how();
  transfer(to);
  if (HasFatalFailure()) return;
  EXPECT_EQ(GetXferStatus(kReceiver), XferStatusFailed) << receiverText;
  EXPECT_EQ(receiverText.rfind("Can not write", 0), 0u) << "receiver: " << receiverText;
  EXPECT_NE(receiverText.find(names().back()), std::string::npos) << receiverText;
  expectSenderEnded();

  std::vector<std::string> files = names();
  if (files.size() == 2) {
    EXPECT_TRUE(bytesEqual(sent[0], readFile(to / files[0]))) << "earlier file, " << disk.how();
  }
  // What reached the file of the fault is what was sent, up to where it stopped.
  Bytes partial = readFile(to / files.back());
  const Bytes& whole = sent.back();
  ASSERT_LT(partial.size(), whole.size()) << disk.how();
  EXPECT_TRUE(bytesEqual(Bytes(whole.begin(), whole.begin() + static_cast<long>(partial.size())), partial))
      << disk.how();
}

TEST_P(FolderFault, NoFileCanBeCreated) {
  fs::path to = dir / "to";
  writeSent();
  ReadOnlyFolder folder(to);
  if (!folder.ready()) GTEST_SKIP() << "no folder can be made read-only for root here: " << folder.how();
  transfer(to);
  if (HasFatalFailure()) return;
  EXPECT_EQ(GetXferStatus(kReceiver), XferStatusFailed) << receiverText;
  EXPECT_EQ(receiverText.rfind("Can not create file ", 0), 0u) << "receiver: " << receiverText;
  EXPECT_NE(receiverText.find(names().front()), std::string::npos) << receiverText;
  expectSenderEnded();
  EXPECT_TRUE(fs::is_empty(to)) << folder.how();
}

INSTANTIATE_TEST_SUITE_P(Protocols, FolderFault, ::testing::ValuesIn(kProtocols),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::test
