// The Kermit sender against a scripted receiver on a pty pair, in scaled
// time: the conversation, resends, give-ups and the end of the batch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "QuillonWin32.h"
#include "engine/kermit_peer.h"
#include "platform/thread.h"
#include "channel/channel.h"
#include "support/library.h"

namespace {

using namespace quillon::test;
namespace fs = std::filesystem;

constexpr int kCh = 1;
constexpr unsigned char kKermit = XferProtocolKermit;
// The receiver's Send-Init: 94-byte packets, 1-second time-out, 8th-bit
// prefixing if asked, repeat counts with '~'.
const std::string kPeerInit = "~! @-#Y1~ ";

// Each test puts the sender on one end of a fresh pty and a scripted receiver on the other. Files
// are added before XferStart; after it the test answers packet by packet. The Send-Init has number
// 0 and the first file header 1, later packets count on from there, and the sender moves on only
// after a Y with the number of its last packet.
class KermitSender : public ::testing::Test {
 protected:
  void SetUp() override {
    quillon::platform::setTimeScale(20);
    char path[] = "/tmp/quillon-ksend-XXXXXX";
    dir_ = mkdtemp(path);
    ASSERT_EQ(openChannel(kCh, pty_.portName()), "");
    XferSetParam(kCh, XferUpload, kKermit);
    XferSetWorkDir(kCh, dir_.c_str());
  }
  void TearDown() override {
    XferStop(kCh);
    ClosePort(kCh);
    fs::remove_all(dir_);
  }
  void addFile(const std::string& name, const std::string& content) {
    fs::create_directories((fs::path(dir_) / name).parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the file is added.
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << content;
    ASSERT_EQ(XferAddFile(kCh, name.c_str()), 1);
  }
  // Starts, answers the Send-Init and returns the file header.
  KPacket startAndAcceptInit(const std::string& init = kPeerInit) {
    EXPECT_EQ(XferStart(kCh), 1) << feedback(kCh);
    peer_.expect('S', 0);
    peer_.send('Y', 0, init);
    return peer_.expect('F', 1);
  }

  PtyPair pty_;
  KermitPeer peer_{pty_};
  std::string dir_;
};

TEST_F(KermitSender, WholeConversation) {
  std::string content(150, 'a');
  // The cycling alphabet has no runs, so the repeat counts agreed with the peer can not shorten
  // the data: 86 characters of content fill 86 of the packet.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  addFile("Docs/Report.TXT", content);
  EXPECT_EQ(XferStart(kCh), 1);
  KPacket init = peer_.expect('S', 0);
  // The length '-' is 45 - 32 = 13: sequence, type, ten data characters and check. The characters
  // between MARK and check sum to 730; bits 6 and 7 add 3, and the low six bits of 733 are 29,
  // sent as '='.
  EXPECT_EQ(init.raw, std::string("\x01- Sp% @-#&1~ =", 15));
  peer_.send('Y', 0, kPeerInit);
  EXPECT_EQ(peer_.expect('F', 1).data, "docs/report.txt");
  EXPECT_EQ(GetXferStatus(kCh), XferStatusFileBegun);
  peer_.send('Y', 1);
  // 94-byte packets: 86 data characters, then the remaining 64.
  EXPECT_EQ(peer_.expect('D', 2).data, content.substr(0, 86));
  peer_.send('Y', 2);
  EXPECT_EQ(peer_.expect('D', 3).data, content.substr(86));
  peer_.send('Y', 3);
  peer_.expect('Z', 4);
  EXPECT_EQ(XferGetCurrBytes(kCh), 150);
  peer_.send('Y', 4);
  peer_.expect('B', 5);
  peer_.send('Y', 5);
  EXPECT_EQ(waitForEnd(kCh), 6);
  EXPECT_EQ(peer_.rest(), "") << "nothing after the break";
  EXPECT_EQ(XferGetCurrFileSize(kCh), 150);
}

// The header's name is encoded like data, with the prefixes the peer
// agreed to; a name that needs none goes as it is.
TEST_F(KermitSender, FileHeaderNameIsEncodedWithThePrefixesAgreed) {
  // 0xC3 is 'C' (0x43) with the high bit set, so it goes as &C, and 0xA9 as &). Once & and ~ serve
  // as prefixes they need a # before them as plain characters; in the second case only the # is
  // doubled.
  const std::string name = "my #1 \xc3\xa9 & ~.txt";
  struct {
    const char* what;
    std::string init;
    std::string header;
  } cases[] = {
      {"8th-bit prefixing and repeat counts", kPeerInit, "my ##1 &C&) #& #~.txt"},
      {"neither", "~! @-#N1 ", "my ##1 \xc3\xa9 & ~.txt"},
  };
  addFile(name, "x");
  for (auto& c : cases) {
    EXPECT_EQ(startAndAcceptInit(c.init).data, c.header) << c.what;
    XferStop(kCh);
    // Takes what the stopped transfer left behind, so that the next case reads its own Send-Init
    // first.
    peer_.rest();
  }
}

TEST_F(KermitSender, EmptyFileHasOneEmptyDataPacket) {
  addFile("empty.bin", "");
  startAndAcceptInit();
  peer_.send('Y', 1);
  EXPECT_EQ(peer_.expect('D', 2).data, "");
  peer_.send('Y', 2);
  peer_.expect('Z', 3);
  peer_.send('Y', 3);
  peer_.expect('B', 4);
  peer_.send('Y', 4);
  EXPECT_EQ(waitForEnd(kCh), 6);
}

TEST_F(KermitSender, RefusalsAndStrayAcknowledgementsResendTheSamePacket) {
  addFile("a.txt", "some data");
  startAndAcceptInit();
  peer_.send('Y', 1);
  KPacket first = peer_.expect('D', 2);
  struct {
    const char* what;
    char type;
    int seq;
  } replies[] = {{"acknowledgement of another packet", 'Y', 1}, {"refusal", 'N', 2}, {"error", 'E', 2}};
  // None of the three moves the sender on: a Y counts only with the number of the packet in
  // flight, 2, while N and E bring a resend even with that number.
  for (auto& r : replies) {
    peer_.send(r.type, r.seq);
    EXPECT_EQ(peer_.expect('D', 2).raw, first.raw) << r.what;
  }
  EXPECT_EQ(XferGetCurrBytes(kCh), 9) << "a resend carries no new bytes";
  peer_.send('Y', 2);
  peer_.expect('Z', 3);
}

TEST_F(KermitSender, SilentReceiverGetsTheDataAgainThenTheCancel) {
  addFile("a.txt", "some data");
  startAndAcceptInit();
  peer_.send('Y', 1);
  KPacket first = peer_.expect('D', 2);
  // The peer asked for a 1-second time-out: the packet comes again until
  // the watchdog's sixth flag (120 s, 6 s here) ends the transfer, as in
  // every other state; a receiver that is only slow gets the time.
  int repeats = 0;
  for (;;) {
    // 3 s is 60 s of engine time, far longer than the gap between two resends, so a miss means
    // that the sender has gone silent.
    auto p = peer_.read(3000);
    ASSERT_TRUE(p);
    if (p->type != 'D') {
      EXPECT_EQ(p->type, 'E');
      EXPECT_EQ(p->seq, 2);
      EXPECT_EQ(p->data, "Cancelled");
      break;
    }
    EXPECT_EQ(p->raw, first.raw);
    ++repeats;
  }
  // A resend at each engine second and at each flag: about 120 of them.
  EXPECT_GE(repeats, 100);
  EXPECT_LE(repeats, 140);
  EXPECT_EQ(waitForEnd(kCh), 1);
}

// The peer's time-out comes with its answer to the Send-Init, so here only the flags cause
// repeats: the first packet and five repeats make six, and the sixth flag brings the cancel.
TEST_F(KermitSender, UnansweredSendInitIsRepeatedAtEveryFlag) {
  quillon::platform::setTimeScale(50);
  addFile("a.txt", "x");
  EXPECT_EQ(XferStart(kCh), 1);
  KPacket first = peer_.expect('S', 0);
  int sendInits = 1;
  for (;;) {
    auto p = peer_.read(3000);
    ASSERT_TRUE(p);
    if (p->type == 'E') {
      EXPECT_EQ(p->raw, std::string("\x01, ECancelled,", 14));
      break;
    }
    EXPECT_EQ(p->raw, first.raw);
    ++sendInits;
  }
  EXPECT_EQ(sendInits, 6);
  EXPECT_EQ(waitForEnd(kCh), 1);
  EXPECT_EQ(feedback(kCh), "Maximum timeouts reached, action terminated.");
}

TEST_F(KermitSender, EmptyListSendsTheBreakAfterTheSendInit) {
  EXPECT_EQ(XferStart(kCh), 1);
  peer_.expect('S', 0);
  peer_.send('Y', 0, kPeerInit);
  peer_.expect('B', 1);
  peer_.send('Y', 1);
  EXPECT_EQ(waitForEnd(kCh), 6);
}

TEST_F(KermitSender, LostBreakIsSentAgain) {
  addFile("a.txt", "");
  startAndAcceptInit();
  peer_.send('Y', 1);
  peer_.expect('D', 2);
  peer_.send('Y', 2);
  peer_.expect('Z', 3);
  peer_.send('Y', 3);
  KPacket first = peer_.expect('B', 4);
  // The first break is left unanswered on purpose: the transfer must stay open until the same
  // packet has come again and been acknowledged.
  EXPECT_NE(GetXferStatus(kCh), XferStatusComplete) << "complete before the break was answered";
  EXPECT_EQ(peer_.expect('B', 4).raw, first.raw);
  peer_.send('Y', 4);
  EXPECT_EQ(waitForEnd(kCh), 6);
}

TEST_F(KermitSender, BreakFromTheReceiverEndsWithoutCancel) {
  addFile("a.txt", "data");
  startAndAcceptInit();
  peer_.send('B', 1);
  EXPECT_EQ(waitForEnd(kCh), 1);
  EXPECT_EQ(peer_.rest(), "");
}

TEST_F(KermitSender, FileThatCanNotBeSent) {
  // Ninety-one plain characters are already too long; 46 '#' are short as a name but encode to 92.
  struct {
    const char* what;
    std::string entry;
    bool create;
    std::string message;
  } cases[] = {
      {"name too long for a file header", std::string(91, 'n'), true,
       "The file name " + std::string(91, 'n') + " is too long for a Kermit file header."},
      {"name too long once encoded", std::string(46, '#'), true,
       "The file name " + std::string(46, '#') + " is too long for a Kermit file header."},
      {"file gone after the start checks", "gone.txt", false, "Can not open file gone.txt"},
  };
  for (auto& c : cases) {
    // Without this the list would still begin with the entry of the case before.
    XferClearAllFiles(kCh);
    addFile(c.entry, "x");
    if (!c.create) {
      EXPECT_EQ(XferStart(kCh), 1);
      // Removed while the sender waits for the answer to its Send-Init: the file passes the start
      // checks and is missing when it is to be opened.
      fs::remove(fs::path(dir_) / c.entry);
    } else {
      EXPECT_EQ(XferStart(kCh), 1);
    }
    peer_.expect('S', 0);
    peer_.send('Y', 0, kPeerInit);
    EXPECT_EQ(waitForEnd(kCh), 1) << c.what;
    EXPECT_EQ(feedback(kCh), c.message) << c.what;
    EXPECT_EQ(peer_.rest(), "") << c.what;
  }
}

TEST_F(KermitSender, HighBitOnASevenBitLine) {
  // A pty takes no 7-bit setting, so the channel is told it has one.
  quillon::channelTable().channels[kCh].settings.byteSize = 7;
  // 0xE1 is 'a' (0x61) with the high bit set, so prefixing carries it in seven bits as &a.
  addFile("a.bin", std::string("ab\xe1", 3));
  struct {
    const char* what;
    std::string init;
    std::string data;  // the data packet, if one goes
  } cases[] = {
      {"8th-bit prefixing agreed", kPeerInit, "ab&a"},
      {"8th-bit prefixing declined", "~! @-#N1~ ", ""},
  };
  for (auto& c : cases) {
    startAndAcceptInit(c.init);
    peer_.send('Y', 1);
    if (!c.data.empty()) {
      EXPECT_EQ(peer_.expect('D', 2).data, c.data) << c.what;
      peer_.send('Y', 2);
      peer_.expect('Z', 3);
      peer_.send('Y', 3);
      peer_.expect('B', 4);
      peer_.send('Y', 4);
      EXPECT_EQ(waitForEnd(kCh), 6) << c.what;
    } else {
      // The cancel takes number 2, the place of the data packet that can not go; the plain file
      // name has already passed in packet 1.
      KPacket cancel = peer_.expect('E', 2);
      EXPECT_EQ(cancel.data, "Cancelled");
      EXPECT_EQ(waitForEnd(kCh), 1) << c.what;
      EXPECT_NE(feedback(kCh).find("high bit"), std::string::npos) << c.what;
    }
  }
}

TEST_F(KermitSender, HighBitNameOnASevenBitLineWithoutPrefixingIsNotSent) {
  quillon::channelTable().channels[kCh].settings.byteSize = 7;
  addFile("\xc3\xa9.txt", "x");
  EXPECT_EQ(XferStart(kCh), 1);
  peer_.expect('S', 0);
  // N declines the prefixing, and the name's bytes 0xC3 and 0xA9 do not fit in seven bits, so the
  // transfer fails before any header, and without a cancel.
  peer_.send('Y', 0, "~! @-#N1~ ");
  EXPECT_EQ(waitForEnd(kCh), 1);
  EXPECT_NE(feedback(kCh).find("The file name \xc3\xa9.txt holds bytes with the high bit"), std::string::npos)
      << feedback(kCh);
  EXPECT_EQ(peer_.rest(), "") << "no file header";
}

}  // namespace

namespace {

TEST_F(KermitSender, PeerPadsPrecedeEveryPacket) {
  addFile("a.txt", "x");
  EXPECT_EQ(XferStart(kCh), 1);
  peer_.expect('S', 0);
  // Two pad bytes of 0x0A, and packets ending in 0x0F.
  peer_.send('Y', 0, "~!\"J/#Y1~ ");
  // In the answer above '"' is 34 - 32 = 2 pads, 'J' (0x4A) with bit 6 flipped is 0x0A, and '/' is
  // 47 - 32 = 15, the end character that replaces kpacket's CR.
  std::string expected = std::string("\n\n") + kpacket('F', 1, "a.txt");
  expected.back() = 0x0F;
  // Read straight from the pty because peer_.read() drops what precedes MARK; the extra byte
  // leaves room for a CR that peer_ may not have taken yet.
  auto bytes = pty_.read(expected.size() + 1, 3000);
  std::string header(bytes.begin(), bytes.end());
  if (!header.empty() && header[0] == '\r') header.erase(0, 1);  // the Send-Init's EOL
  EXPECT_EQ(header.substr(0, expected.size()), expected);
}

}  // namespace
