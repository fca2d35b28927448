// The Kermit receiver against a scripted sender on a pty pair, in scaled
// time: acknowledgements, repeats, hostile names, discarded and unwritable
// files, silence.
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

constexpr int kCh = 1;
constexpr unsigned char kKermit = 9;
// The 'Y' offers 8th-bit prefixing, and the receiver's answer in startAndInit names '&' as the
// prefix. The last test sends 'N' in its place and gets a blank back.
const std::string kInit = "~% @-#Y1~ ";

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KermitReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Engine time runs 20 times as fast as real time, so a wait of 120 s takes 6 s. The time-outs
    // given to peer_ and waitForEnd are real time.
    quillon::platform::setTimeScale(20);
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/quillon-krecv-XXXXXX";
    dir_ = mkdtemp(path);
    ASSERT_EQ(openChannel(kCh, pty_.portName()), "");
    XferSetParam(kCh, XferDownload, kKermit);
    XferSetWorkDir(kCh, dir_.c_str());
  }
  void TearDown() override {
    // The transfer is stopped first, since some tests end while it is still running and its folder
    // is about to go.
    XferStop(kCh);
    ClosePort(kCh);
    fs::remove_all(dir_);
  }
  // Each call starts a new transfer, so tests that loop over cases call it once per case. A failed
  // ASSERT in here leaves only this helper, not the test that called it.
  void startAndInit() {
    ASSERT_EQ(XferStart(kCh), 1);
    peer_.send('S', 0, kInit);
    EXPECT_EQ(peer_.expect('Y', 0).data, "~% @-#&1~ ");
  }
  // One data packet with sequence number seq, the end of the file and the
  // break, each acknowledged; the transfer is then complete.
  void sendDataToTheEnd(int seq, const std::string& data) {
    peer_.send('D', seq, data);
    peer_.expect('Y', seq);
    peer_.send('Z', seq + 1);
    peer_.expect('Y', seq + 1);
    peer_.send('B', seq + 2);
    peer_.expect('Y', seq + 2);
    // waitForEnd returns at 6, a completed transfer, and also at 1, a failed one, so a failure
    // shows at once with its feedback text.
    EXPECT_EQ(waitForEnd(kCh), 6) << feedback(kCh);
  }
  std::size_t filesInDir() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  // Must stay ahead of peer_, which keeps a reference to it: members are built in the order they
  // are declared.
  PtyPair pty_;
  KermitPeer peer_{pty_};
  std::string dir_;
};

// Plays a sender whose acknowledgements got lost and who therefore repeats its packets. A repeated
// Send-Init or file header must get the identical packet back, and repeated data must be
// acknowledged but neither counted nor written again.
TEST_F(KermitReceiver, RepeatsAreAcknowledgedAgainAndWrittenOnce) {
  XferSetDstFile(kCh, "stored.bin");
  ASSERT_EQ(XferStart(kCh), 1);
  peer_.send('S', 0, "~% @-#Y1~ 1!!");
  KPacket initAck = peer_.expect('Y', 0);
  EXPECT_EQ(initAck.data, "~% @-#&1~  *j");
  peer_.send('S', 0, "~% @-#Y1~ 1!!");
  EXPECT_EQ(peer_.expect('Y', 0).raw, initAck.raw);

  // The data is the name, a NUL and the size. The literal is split because "\07" would be one
  // octal escape, and the length 11 (9 + 1 + 1) keeps the NUL from ending the string.
  peer_.send('F', 1, std::string("hello.txt\0" "7", 11));
  KPacket headerAck = peer_.expect('Y', 1);
  // The name set with XferSetDstFile only travels back to the sender here; the file itself is
  // stored under the sender's name, as the last check shows.
  EXPECT_EQ(headerAck.data, "stored.bin");
  EXPECT_EQ(GetXferStatus(kCh), XferStatusFileBegun);
  EXPECT_EQ(XferGetCurrFileSize(kCh), 7);
  peer_.send('F', 1, std::string("hello.txt\0" "7", 11));
  EXPECT_EQ(peer_.expect('Y', 1).raw, headerAck.raw);

  peer_.send('A', 2, "#1");
  EXPECT_EQ(peer_.expect('Y', 2).data, "");
  peer_.send('D', 3, "Hello");
  peer_.expect('Y', 3);
  peer_.send('D', 3, "Hello");
  peer_.expect('Y', 3);
  // '#' marks a control character: M and J with bit 0x40 flipped are 0x0D and 0x0A.
  peer_.send('D', 4, "#M#J");
  peer_.expect('Y', 4);
  // Five bytes of "Hello" and two for the line end; counting the repeat would give 12.
  EXPECT_EQ(XferGetCurrBytes(kCh), 7);
  peer_.send('Z', 5);
  peer_.expect('Y', 5);
  // The status changes just after the acknowledgement goes out, so reading it once could still
  // find the old value.
  EXPECT_EQ(waitForStatus(kCh, 5), 5);
  peer_.send('Z', 5);
  peer_.expect('Y', 5);
  peer_.send('B', 6);
  peer_.expect('Y', 6);
  EXPECT_EQ(waitForEnd(kCh), 6);
  EXPECT_EQ(fileText(fs::path(dir_) / "hello.txt"), "Hello\r\n");
}

TEST_F(KermitReceiver, TwoFilesAndTheirAcknowledgements) {
  XferSetDstFile(kCh, "first-only");
  startAndInit();
  peer_.send('F', 1, "one.txt");
  EXPECT_EQ(peer_.expect('Y', 1).data, "first-only");
  // A repeat count: '*' is 42, less 32 gives 10, so this stands for ten 'x'.
  peer_.send('D', 2, "~*x");
  peer_.expect('Y', 2);
  peer_.send('Z', 3);
  peer_.expect('Y', 3);
  // Sequence numbers run on from one file to the next and do not start again at the header.
  peer_.send('F', 4, "two.txt");
  EXPECT_EQ(peer_.expect('Y', 4).data, "") << "only the first file's header carries the name";
  // '&' sets the high bit of the next character: 0x41 becomes 0xC1.
  peer_.send('D', 5, "&A");
  peer_.expect('Y', 5);
  peer_.send('Z', 6);
  peer_.expect('Y', 6);
  peer_.send('B', 7);
  peer_.expect('Y', 7);
  EXPECT_EQ(waitForEnd(kCh), 6);
  EXPECT_EQ(fileText(fs::path(dir_) / "one.txt"), std::string(10, 'x'));
  EXPECT_EQ(fileText(fs::path(dir_) / "two.txt"), "\xc1");
}

// The acknowledgement of the first file header carries the download name
// when a plain packet can carry it.
TEST_F(KermitReceiver, DownloadNameThatNoPacketCanCarryIsLeftOut) {
  struct {
    const char* what;
    std::string name;
    std::string carried;
  } cases[] = {
      {"plain", "report.txt", "report.txt"},
      {"too long", std::string(91, 'd'), ""},
      {"a MARK in it", "a\x01" "b.bin", ""},
      {"a CR in it", "a\rb.bin", ""},
      {"DEL in it", "a\x7f" "b.bin", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    XferSetDstFile(kCh, c.name.c_str());
    startAndInit();
    peer_.send('F', 1, "a.txt");
    EXPECT_EQ(peer_.expect('Y', 1).data, c.carried);
    XferStop(kCh);
    peer_.rest();
  }
}

// These names are refused as the first file, where the transfer fails without sending a packet.
// Separators are dropped before the check, so "/../" counts as "..", and the message shows at most
// 99 characters of the name.
TEST_F(KermitReceiver, HostileNamesAreRefused) {
  struct {
    const char* what;
    std::string name;
    std::string shown;
  } cases[] = {
      {"empty", "", ""},
      {"dot", ".", "."},
      {"dot dot", "..", ".."},
      {"dot dot after dropping separators", "/../", ".."},
      {"more than 99 characters", std::string(120, 'n'), std::string(99, 'n')},
  };
  for (auto& c : cases) {
    startAndInit();
    peer_.send('F', 1, c.name);
    EXPECT_EQ(waitForEnd(kCh), 1) << c.what;
    EXPECT_EQ(feedback(kCh), "Can not create file " + c.shown) << c.what;
    EXPECT_EQ(peer_.rest(), "") << c.what << ": nothing is sent for the first file";
    EXPECT_EQ(filesInDir(), 0u) << c.what;
  }
}

// The header's field is decoded before the name is taken: prefixed
// characters are the name's own, and the name checks see the decoded one.
TEST_F(KermitReceiver, FileHeaderNameIsDecodedLikeData) {
  struct {
    const char* what;
    std::string field;
    std::string stored;  // empty: refused
  } cases[] = {
      {"prefixed 8-bit bytes and prefix characters", "my ##1 &C&) #& #~.txt", "my #1 \xc3\xa9 & ~.txt"},
      {"a repeat count", "~%n.txt", "nnnnn.txt"},
      {"a separator in prefixed form is dropped", "..#/x", "..x"},
      {"dot dot in prefixed form is refused", "#.#.", ""},
  };
  for (auto& c : cases) {
    startAndInit();
    peer_.send('F', 1, c.field);
    if (c.stored.empty()) {
      EXPECT_EQ(waitForEnd(kCh), 1) << c.what;
      EXPECT_EQ(feedback(kCh), "Can not create file ..") << c.what;
      continue;
    }
    peer_.expect('Y', 1);
    sendDataToTheEnd(2, "data");
    EXPECT_EQ(fileText(fs::path(dir_) / c.stored), "data") << c.what;
    fs::remove(fs::path(dir_) / c.stored);
  }
}

TEST_F(KermitReceiver, LaterFileThatCanNotBeCreatedGetsTheBreak) {
  startAndInit();
  // Dropping the separator leaves "..up.txt", a plain name that stays inside the folder, so this
  // file is accepted.
  peer_.send('F', 1, "../up.txt");
  peer_.expect('Y', 1);
  peer_.send('Z', 2);
  peer_.expect('Y', 2);
  peer_.send('F', 3, "..");
  // Unlike a refused first file, a later one is answered with a break, numbered 0 and not 3.
  peer_.expect('B', 0);
  EXPECT_EQ(waitForEnd(kCh), 1);
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "..up.txt"));
}

TEST_F(KermitReceiver, DiscardedFileIsRemoved) {
  startAndInit();
  peer_.send('F', 1, "partial.txt");
  peer_.expect('Y', 1);
  peer_.send('D', 2, "part");
  peer_.expect('Y', 2);
  // The "D" in the end-of-file packet asks for the file to be discarded; the batch itself still
  // completes with status 6.
  peer_.send('Z', 3, "D");
  peer_.expect('Y', 3);
  peer_.send('B', 4);
  peer_.expect('Y', 4);
  EXPECT_EQ(waitForEnd(kCh), 6);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "partial.txt"));
}

TEST_F(KermitReceiver, FailedWriteEndsWithTheCancel) {
  // Every write to /dev/full fails with a full disk.
  XferSetWorkDir(kCh, "/dev");
  startAndInit();
  // /dev/full can be opened, so the header is acknowledged and the failure comes only with the
  // data.
  peer_.send('F', 1, "full");
  peer_.expect('Y', 1);
  peer_.send('D', 2, "data");
  KPacket cancel = peer_.expect('E', 0);
  EXPECT_EQ(cancel.data, "Cancelled");
  EXPECT_EQ(waitForEnd(kCh), 1);
  EXPECT_EQ(feedback(kCh), "Can not write file full");
}

TEST_F(KermitReceiver, BreakWhileReceivingEndsWithoutCancel) {
  startAndInit();
  peer_.send('F', 1, "a.txt");
  peer_.expect('Y', 1);
  // A break is proper only between files. In the middle of one it fails the transfer, and the
  // receiver sends no cancel of its own.
  peer_.send('B', 2);
  EXPECT_EQ(waitForEnd(kCh), 1);
  EXPECT_EQ(peer_.rest(), "");
}

TEST_F(KermitReceiver, SilentSenderIsGivenUpAfterTwoMinutes) {
  quillon::platform::setTimeScale(50);
  startAndInit();
  std::uint64_t start = quillon::platform::nowMs();
  KPacket cancel = peer_.expect('E', 0, 10000);
  double seconds = (quillon::platform::nowMs() - start) / 1000.0;
  EXPECT_EQ(cancel.data, "Cancelled");
  // Never early; later only by a loaded machine's wake-ups (at 50x, 60 s
  // of engine time is 1.2 s).
  EXPECT_GT(seconds, 100);
  EXPECT_LT(seconds, 180);
  EXPECT_EQ(waitForEnd(kCh), 1);
  EXPECT_EQ(feedback(kCh), "Maximum timeouts reached, action terminated.");
}

TEST_F(KermitReceiver, StreamingTextNeverHangsTheReader) {
  quillon::platform::setTimeScale(50);
  startAndInit();
  // Text with no MARK, sent faster than the reader gives up on it: the
  // watchdog still ends the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::string text(200, 't');
  // Four real seconds are 200 engine seconds, well past the two minutes after which the receiver
  // gives up. The loop ends early once the transfer has failed, and its limit keeps the test from
  // running forever.
  while (std::chrono::steady_clock::now() < until && GetXferStatus(kCh) != XferStatusFailed) {
    peer_.sendRaw(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(waitForEnd(kCh, 1000), 1);
}

}  // namespace

// Data packets that a burst of line noise garbled but whose one-character
// check still matches (one in 64 does) are neither acknowledged nor
// written; the sender's repeat of the packet as it was meant is taken.
TEST_F(KermitReceiver, GarbledDataPacketIsNeitherAcknowledgedNorWritten) {
  // kpacket computes a matching check for each of these, so only the contents can give them away.
  // The count 0xF9 less 32 is 217, beyond the 94 that a printable character can carry. Sequence 66
  // is 2 modulo 64, so a receiver that merely reduced it would take the packet for the one it
  // expects.
  const struct {
    const char* what;
    int seq;
    std::string data;
  } cases[] = {
      {"an 8-bit control character", 2, "He\x85llo"},
      // The Send-Init of startAndInit agrees on 8th-bit prefixing.
      {"a high-bit character under 8th-bit prefixing", 2, "He\xecllo"},
      {"a repeat count that is no character", 2, "~\xf9y"},
      {"the sequence number of a later packet", 3, "Hello"},
      {"an old sequence number", 0, "Hello"},
      {"a sequence number past 63", 66, "Hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startAndInit();
    peer_.send('F', 1, "data.txt");
    peer_.expect('Y', 1);
    peer_.send('D', c.seq, c.data);
    EXPECT_EQ(peer_.rest(), "") << "the garbled packet was answered";
    // Number 2 again: this is acknowledged only if the garbled packet did not move the receiver
    // on.
    sendDataToTheEnd(2, "Hello");
    EXPECT_EQ(fileText(fs::path(dir_) / "data.txt"), "Hello");
  }
}

// Prefixing control characters is the sender's choice: some senders leave
// all but a few bare by default. Such a data packet is sound.
TEST_F(KermitReceiver, BareControlCharactersAreData) {
  // The explicit length keeps the NUL in the middle, where a plain literal would end.
  const std::string data("He\x05l\0l\x7fo\x1b", 9);
  startAndInit();
  peer_.send('F', 1, "bare.bin");
  peer_.expect('Y', 1);
  sendDataToTheEnd(2, data);
  EXPECT_EQ(fileText(fs::path(dir_) / "bare.bin"), data);
}

// Without 8th-bit prefixing the high bit travels in the character itself:
// such a data packet is sound.
TEST_F(KermitReceiver, HighBitCharactersWithoutPrefixingAreData) {
  // startAndInit can't be used here, as it offers prefixing and expects the '&' in the answer.
  ASSERT_EQ(XferStart(kCh), 1);
  peer_.send('S', 0, "~% @-#N1~ ");
  EXPECT_EQ(peer_.expect('Y', 0).data, "~% @-# 1~ ");
  peer_.send('F', 1, "eight.bin");
  peer_.expect('Y', 1);
  sendDataToTheEnd(2, "A\xc1\xfe");
  EXPECT_EQ(fileText(fs::path(dir_) / "eight.bin"), "A\xc1\xfe");
}
