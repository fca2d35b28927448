// Data packets that a burst of line noise garbled but whose one-character
// check still matches (one in 64 does): the Kermit receiver neither
// acknowledges nor writes them, and takes the sender's repeat instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "QuillonWin32.h"
#include "engine/kermit_peer.h"
#include "platform/thread.h"
#include "support/library.h"

namespace {

using namespace quillon::test;
namespace fs = std::filesystem;

constexpr int kCh = 2;
constexpr unsigned char kKermit = 6;

struct GarbledCase {
  const char* what;
  int seq;
  std::string data;
};

class KermitGarbled : public ::testing::Test {
 protected:
  void SetUp() override {
    quillon::platform::setTimeScale(20);
    char path[] = "/tmp/quillon-kgarbled-XXXXXX";
    dir_ = mkdtemp(path);
    ASSERT_EQ(openChannel(kCh, pty_.portName()), "");
    XferSetParam(kCh, 2, kKermit);
    XferSetWorkDir(kCh, dir_.c_str());
  }
  void TearDown() override {
    XferStop(kCh);
    ClosePort(kCh);
    fs::remove_all(dir_);
  }
  std::string fileText(const std::string& name) {
    std::ifstream in(fs::path(dir_) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  PtyPair pty_;
  KermitPeer peer_{pty_};
  std::string dir_;
};

TEST_F(KermitGarbled, GarbledDataPacketIsNeitherAcknowledgedNorWritten) {
  const GarbledCase cases[] = {
      {"a control character", 2, std::string("He\x05llo", 6)},
      {"a NUL", 2, std::string("He\0llo", 6)},
      {"DEL", 2, "He\x7fllo"},
      {"an 8-bit control character", 2, "He\x85llo"},
      // The Send-Init below agrees on 8th-bit prefixing.
      {"a high-bit character under 8th-bit prefixing", 2, "He\xecllo"},
      {"a repeat count that is no character", 2, "~\xf9y"},
      {"the sequence number of a later packet", 3, "Hello"},
      {"an old sequence number", 0, "Hello"},
      {"a sequence number past 63", 66, "Hello"},
  };
  for (const GarbledCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(XferStart(kCh), 1);
    peer_.send('S', 0, "~% @-#Y1~ ");
    EXPECT_EQ(peer_.expect('Y', 0).data, "~% @-#&1~ ");
    peer_.send('F', 1, "data.txt");
    peer_.expect('Y', 1);
    peer_.send('D', c.seq, c.data);
    EXPECT_EQ(peer_.rest(), "") << "the garbled packet was answered";
    // The sender's repeat of the packet as it was meant.
    peer_.send('D', 2, "Hello");
    peer_.expect('Y', 2);
    peer_.send('Z', 3);
    peer_.expect('Y', 3);
    peer_.send('B', 4);
    peer_.expect('Y', 4);
    EXPECT_EQ(waitForEnd(kCh), 6) << feedback(kCh);
    EXPECT_EQ(fileText("data.txt"), "Hello");
  }
}

// Without 8th-bit prefixing the high bit travels in the character itself:
// such a data packet is sound.
TEST_F(KermitGarbled, HighBitCharactersWithoutPrefixingAreData) {
  ASSERT_EQ(XferStart(kCh), 1);
  peer_.send('S', 0, "~% @-#N1~ ");
  EXPECT_EQ(peer_.expect('Y', 0).data, "~% @-# 1~ ");
  peer_.send('F', 1, "eight.bin");
  peer_.expect('Y', 1);
  peer_.send('D', 2, "A\xc1\xfe");
  peer_.expect('Y', 2);
  peer_.send('Z', 3);
  peer_.expect('Y', 3);
  peer_.send('B', 4);
  peer_.expect('Y', 4);
  EXPECT_EQ(waitForEnd(kCh), 6) << feedback(kCh);
  EXPECT_EQ(fileText("eight.bin"), "A\xc1\xfe");
}

}  // namespace
