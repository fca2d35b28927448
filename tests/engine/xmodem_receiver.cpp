// The XModem family receiver against a scripted sender on a pty pair.
#include <filesystem>
#include <thread>

#include "tests/engine/xmodem_peer.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

// Plays the sending side of XMODEM and YMODEM against the library's receiver and compares its
// answers, status, byte count and stored files with fixed expectations. A test starts a download,
// takes the start character off the line, and then feeds blocks through exchange() or sendFile(),
// which build on dataBlocks(). The protocol number steers the helpers: 0 uses checksums, 2 and up
// use 1024-byte blocks, 3 and up frame files with block 0, and 4 streams without an answer per
// block. The start character must be read before the first exchange(), or it would be counted as
// part of that answer. A batch also needs endBatch() before waitEnd(), because the receiver
// otherwise goes on waiting for another file.
class ReceiverTest : public XmodemEngineTest {
 protected:
  std::uint8_t startChar(int protocol) { return protocol == 0 ? NAK : protocol == 4 ? 'G' : 'C'; }

  // Sends a block and returns the receiver's answer (bytes until quiet).
  Bytes exchange(const Bytes& block, int quietMs = 150) {
    // Up to three seconds are allowed for the first byte, then quietMs for stragglers. Answers of
    // two bytes such as ACK and 'C' need the default quiet time; 0 suits a single-byte answer.
    // When no answer is due, the call costs the full three seconds.
    send(block);
    Bytes first = read(1);
    Bytes rest = pty.drain(quietMs);
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  }

  // The data blocks of a file, numbered from 1, as a sender of this
  // protocol sends them.
  std::vector<Bytes> dataBlocks(int protocol, const Bytes& content) {
    // The size is passed on to makeBlock() explicitly, since its own choice would put a short tail
    // in a small block. With protocol 2, 2100 bytes become 1024, 1024 and 52, the last filled up
    // with 972 SUB. Empty content gives no blocks at all.
    std::size_t size = protocol >= 2 ? 1024 : 128;
    std::vector<Bytes> blocks;
    for (std::size_t at = 0, n = 1; at < content.size(); at += size, ++n) {
      Bytes part(content.begin() + static_cast<long>(at),
                 content.begin() + static_cast<long>(std::min(content.size(), at + size)));
      // The cast wraps the number at one byte, so the 256th block carries 0 and the 257th carries
      // 1.
      blocks.push_back(makeBlock(static_cast<std::uint8_t>(n), part, protocol != 0, size));
    }
    return blocks;
  }

  // Plays a well-behaved sender for one file: block 0 (batch), the data,
  // EOT twice (the first is refused).
  void sendFile(int protocol, const std::string& name, const std::string& sizeField, const Bytes& content) {
    std::uint8_t ready = protocol == 4 ? 'G' : 'C';
    if (protocol >= 3) {
      // A streaming receiver answers block 0 with its 'G' alone; the others send ACK and then 'C'
      // to ask for the data.
      Bytes answer = exchange(makeBlock(0, headerData(name, sizeField)));
      EXPECT_EQ(answer, (protocol == 4 ? Bytes{'G'} : Bytes{ACK, 'C'})) << "block 0 of " << name;
    }
    for (const Bytes& b : dataBlocks(protocol, content)) {
      if (protocol == 4) {
        // Nothing comes back for a streamed block, so exchange() would wait out its time-out on
        // each one.
        send(b);
      } else {
        // A failed ASSERT leaves only this helper, not the test that called it, so later failures
        // in the test may just follow from this one.
        ASSERT_EQ(exchange(b, 0), Bytes{ACK});
      }
    }
    EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
    // In a batch the ACK is followed by the request for the next block 0, hence the longer quiet
    // time. Reading both here leaves the line empty for the caller's next exchange.
    Bytes end = exchange(Bytes{EOT}, protocol >= 3 ? 150 : 0);
    EXPECT_EQ(end, (protocol >= 3 ? Bytes{ACK, ready} : Bytes{ACK}));
  }

  // 128 zero bytes make a block 0 with an empty name, which ends the batch. The receiver sends ACK
  // alone, with no request for more.
  void endBatch() { EXPECT_EQ(exchange(makeBlock(0, Bytes(128, 0)), 0), Bytes{ACK}); }
};

struct StartCase {
  const char* name;
  int protocol;
  std::uint8_t start;
};
// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ReceiverStart : public ReceiverTest, public ::testing::WithParamInterface<StartCase> {};

// The peer stays silent throughout. With the clock at 200 times its speed, the ten real seconds
// allowed to waitEnd() are 2000 s of engine time.
TEST_P(ReceiverStart, AsksSixTimesThenGivesUpWithFiveCan) {
  platform::setTimeScale(200);
  startDownload(GetParam().protocol);
  ASSERT_TRUE(waitEnd(10000));
  Bytes expected(6, GetParam().start);
  expected.insert(expected.end(), 5, CAN);
  // Nobody read during the wait, so the line still holds the whole conversation in order: six
  // start characters and five CAN, 11 bytes. Comparing it whole also rules out extra bytes.
  EXPECT_EQ(pty.drain(100), expected);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(feedback(kChannel), "Maximum timeouts reached, action terminated.");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiverStart,
                         ::testing::Values(StartCase{"Xmodem", 0, NAK}, StartCase{"XmodemCrc", 1, 'C'},
                                           StartCase{"Xmodem1K", 2, 'C'}, StartCase{"Ymodem", 3, 'C'},
                                           StartCase{"YmodemG", 4, 'G'}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ContentCase {
  const char* name;
  int protocol;
  Bytes content;
  const char* sizeField;  // YModem block 0 after the name; nullptr: the true size
  Bytes expected;
};
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

// Converts characters to bytes without a terminating zero, so text("ab") is two bytes long.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes withTail(Bytes b, std::size_t n, std::uint8_t v) {
  b.insert(b.end(), n, v);
  return b;
}

class ReceiverContent : public ReceiverTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(ReceiverContent, StoresWhatTheSenderMeant) {
  const ContentCase& c = GetParam();
  startDownload(c.protocol);
  ASSERT_EQ(readByte(), startChar(c.protocol));
  // Only nullptr stands for the true size; an empty string is sent as it is and announces no size.
  // Protocols below 3 have no block 0 and ignore this value.
  std::string size = c.sizeField ? c.sizeField : std::to_string(c.content.size());
  sendFile(c.protocol, "got.bin", size, c.content);
  if (c.protocol >= 3) endBatch();
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete) << feedback(kChannel);
  // A batch file is stored under the name from block 0, a plain XMODEM file under the name given
  // to startDownload().
  fs::path stored = dir / (c.protocol >= 3 ? "got.bin" : "out.bin");
  EXPECT_EQ(readFileBytes(stored), c.expected);
  // The count has to match the bytes kept, not those received: "ab" with two SUB arrives as a
  // 128-byte block, but counts as 2 once trimmed.
  EXPECT_EQ(XferGetCurrBytes(kChannel), static_cast<int>(c.expected.size()));
}

// 32778 bytes fill 256 blocks and put ten bytes into a 257th, so the number passes from 255
// through 0 to 1. The fixed seed gives the same bytes on every run.
const Bytes kRandom = randomBytes(256 * 128 + 10, 9);

// Without a usable size, trailing SUB bytes are taken for padding, so "ab" followed by SUB is
// stored as "ab"; a block made up entirely of SUB is kept. A valid size decides instead: "1500 0
// 100644" keeps 1500 of the 2048 bytes received, and a size of 4 keeps two real SUB bytes. "12x"
// is treated like a missing size, not as 12. Random contents sent without a size must not end in
// SUB, or trimming would shorten them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverContent,
    ::testing::Values(
        ContentCase{"XmodemPaddingIsTrimmed", 1, randomBytes(100, 1), nullptr, randomBytes(100, 1)},
        ContentCase{"ChecksumBlocks", 0, randomBytes(300, 2), nullptr, randomBytes(300, 2)},
        ContentCase{"OneKBlocks", 2, randomBytes(2100, 3), nullptr, randomBytes(2100, 3)},
        ContentCase{"AllSubBlockIsKept", 1, Bytes(128, SUB), nullptr, Bytes(128, SUB)},
        ContentCase{"XmodemLosesTrailingSub", 1, withTail(text("ab"), 2, SUB), nullptr, text("ab")},
        ContentCase{"BlockAfter255IsBlock256", 1, kRandom, nullptr, kRandom},
        ContentCase{"YmodemSizeKeepsTrailingSub", 3, withTail(text("ab"), 2, SUB), nullptr,
                    withTail(text("ab"), 2, SUB)},
        ContentCase{"YmodemSizeCutsPadding", 3, randomBytes(1500, 4), "1500 0 100644", randomBytes(1500, 4)},
        ContentCase{"YmodemWithoutSizeTrims", 3, withTail(text("ab"), 1, SUB), "", text("ab")},
        ContentCase{"YmodemBadSizeIsNoSize", 3, withTail(text("ab"), 1, SUB), "12x", text("ab")},
        ContentCase{"YmodemEmptyFile", 3, Bytes{}, nullptr, Bytes{}},
        ContentCase{"YmodemGStreamed", 4, randomBytes(5000, 5), nullptr, randomBytes(5000, 5)}),
    [](const auto& info) { return std::string(info.param.name); });

// EOT comes straight after the start character. The usual refusal and repeat still apply, and the
// output file must exist although no block was written to it.
TEST_F(ReceiverTest, XmodemEmptyFileIsTwoEots) {
  startDownload(1);
  ASSERT_EQ(readByte(), 'C');
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{ACK});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
  EXPECT_TRUE(fs::exists(dir / "out.bin"));
  EXPECT_EQ(fs::file_size(dir / "out.bin"), 0u);
}

TEST_F(ReceiverTest, BatchOfTwoLeavesBothFiles) {
  startDownload(3);
  ASSERT_EQ(readByte(), 'C');
  sendFile(3, "first name.txt", "3", text("one"));  // a space stays in the name
  // sendFile() returns after the receiver has asked for the next file, so the first one is closed
  // off here while the batch is still open. That is why the status is FileDone and not Complete.
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFileDone);
  EXPECT_EQ(XferGetCurrFileSize(kChannel), 3);
  EXPECT_EQ(XferGetCurrBytes(kChannel), 3);
  sendFile(3, "second.txt", "3 1234", text("two"));
  endBatch();
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
  EXPECT_EQ(readFileBytes(dir / "first name.txt"), text("one"));
  EXPECT_EQ(readFileBytes(dir / "second.txt"), text("two"));
  // In a batch the destination name in the settings follows block 0, so the last file's name
  // remains there.
  EXPECT_STREQ(channel().xferSettings.dstFileName, "second.txt");
}

// An application polling between block 0 and the first data block must see
// the new file's name with its own size and count, not the last file's count.
TEST_F(ReceiverTest, NextFileOfABatchStartsItsCountFromZero) {
  startDownload(3);
  ASSERT_EQ(readByte(), 'C');
  sendFile(3, "first.bin", "300", Bytes(300, 0x55));
  ASSERT_EQ(XferGetCurrBytes(kChannel), 300);
  // Block 0 is accepted but no data follows, which holds the receiver at the moment between two
  // files for the queries below.
  ASSERT_EQ(exchange(makeBlock(0, headerData("second.bin", "7"))), (Bytes{ACK, 'C'}));
  char name[100] = {};
  int length = 0;
  XferGetCurrFileName(kChannel, name, &length);
  EXPECT_STREQ(name, "second.bin");
  EXPECT_EQ(XferGetCurrFileSize(kChannel), 7);
  EXPECT_EQ(XferGetCurrBytes(kChannel), 0);
  // The second file is never sent, so the transfer has to be stopped by hand.
  XferStop(kChannel);
}

struct DamageCase {
  const char* name;
  int protocol;
  std::size_t offset;  // byte of block 1 that is changed
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class ReceiverDamage : public ReceiverTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ReceiverDamage, DamagedBlockIsRefusedOnceThenTaken) {
  const DamageCase& c = GetParam();
  startDownload(c.protocol);
  ASSERT_EQ(readByte(), startChar(c.protocol));
  // 200 bytes make two blocks of 128, the second with 72 bytes of data and 56 of padding. A good
  // block thus follows the repaired one and shows that the numbering went on correctly.
  Bytes content = randomBytes(200, 6);
  std::vector<Bytes> blocks = dataBlocks(c.protocol, content);
  Bytes bad = blocks[0];
  // Flipping one bit is certain to change the byte, whatever it held.
  bad[c.offset] ^= 0x01;
  EXPECT_EQ(exchange(bad), Bytes{NAK});  // one NAK, nothing after it
  EXPECT_EQ(exchange(blocks[0], 0), Bytes{ACK});
  EXPECT_EQ(exchange(blocks[1], 0), Bytes{ACK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{ACK});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(readFileBytes(dir / "out.bin"), content);
}

// The offsets count from the header byte: number at 1, complement at 2, data from 3 to 130, then
// the check. So 131 is the single checksum byte and 132 the low half of the CRC. Changing the
// number turns 1 into 0, which no longer fits its complement of 254.
INSTANTIATE_TEST_SUITE_P(Cases, ReceiverDamage,
                         ::testing::Values(DamageCase{"Data", 1, 40}, DamageCase{"CrcByte", 1, 132},
                                           DamageCase{"Checksum", 0, 131}, DamageCase{"NumberByte", 1, 1},
                                           DamageCase{"ComplementByte", 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender that missed an ACK repeats its block, and must get an ACK again or it could not go on.
// Were the copies written too, the file would hold 456 bytes after trimming instead of 200.
TEST_F(ReceiverTest, RepeatedBlockIsAcknowledgedAndWrittenOnce) {
  startDownload(1);
  ASSERT_EQ(readByte(), 'C');
  Bytes content = randomBytes(200, 7);
  std::vector<Bytes> blocks = dataBlocks(1, content);
  EXPECT_EQ(exchange(blocks[0], 0), Bytes{ACK});
  EXPECT_EQ(exchange(blocks[0], 0), Bytes{ACK});
  EXPECT_EQ(exchange(blocks[1], 0), Bytes{ACK});
  EXPECT_EQ(exchange(blocks[1], 0), Bytes{ACK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{ACK});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(readFileBytes(dir / "out.bin"), content);
}

struct OrderCase {
  const char* name;
  int protocol;
  bool damaged;  // otherwise block 3 follows block 1
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ReceiverEnds : public ReceiverTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ReceiverEnds, UnrepairableSequenceEndsWithFiveCan) {
  const OrderCase& c = GetParam();
  startDownload(c.protocol);
  ASSERT_EQ(readByte(), startChar(c.protocol));
  if (c.protocol >= 3) {
    ASSERT_FALSE(exchange(makeBlock(0, headerData("g.bin", "9000"))).empty());
  }
  // 9000 bytes give 71 small or 9 large blocks, so the third block exists for each protocol and
  // lies well before the end of the file.
  Bytes content = randomBytes(9000, 8);
  std::vector<Bytes> blocks = dataBlocks(c.protocol, content);
  // The streaming cases expect silence here, which takes the full wait of exchange().
  Bytes answer = exchange(blocks[0], 50);
  EXPECT_EQ(answer, (c.protocol == 4 ? Bytes{} : Bytes{ACK}));
  Bytes next = blocks[2];
  // Damage is tried only with the streaming protocol, which has no way to ask for a block again;
  // the others answer damage with NAK. The skipped block is fatal for all of them, since block 2
  // can't be recovered once block 3 is there.
  if (c.damaged) {
    next = blocks[1];
    next[100] ^= 0x40;
  }
  send(next);
  EXPECT_EQ(pty.drain(300), Bytes(5, CAN));
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  // Just the presence of a message is checked, as the cases need not share one wording.
  EXPECT_NE(feedback(kChannel), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiverEnds,
                         ::testing::Values(OrderCase{"OutOfOrder", 1, false},
                                           OrderCase{"OutOfOrderYmodem", 3, false},
                                           OrderCase{"StreamedOutOfOrder", 4, false},
                                           OrderCase{"StreamedDamaged", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, FileShorterThanItsAnnouncedSizeFails) {
  startDownload(3);
  ASSERT_EQ(readByte(), 'C');
  // 2000 bytes are announced but one block of 1024 follows. The first EOT is refused as usual, so
  // the shortfall shows only at the second, which gets five CAN in place of ACK.
  ASSERT_EQ(exchange(makeBlock(0, headerData("short.bin", "2000"))), (Bytes{ACK, 'C'}));
  for (const Bytes& b : dataBlocks(3, randomBytes(1024, 9))) ASSERT_EQ(exchange(b, 0), Bytes{ACK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
  send(Bytes{EOT});
  EXPECT_EQ(pty.drain(300), Bytes(5, CAN));
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(feedback(kChannel), "The file " + (dir / "short.bin").string() +
                                    " ended before the size its sender announced.");
}

TEST_F(ReceiverTest, EotWithOtherBytesIsNoEndOfFile) {
  startDownload(1);
  ASSERT_EQ(readByte(), 'C');
  Bytes content = randomBytes(100, 9);
  EXPECT_EQ(exchange(dataBlocks(1, content)[0], 0), Bytes{ACK});
  send(Bytes{EOT, 0x33, 0x44});
  // Waits until the engine has read all three bytes. Otherwise the EOT sent next could arrive in
  // the same read and be judged together with the noise.
  EXPECT_TRUE(eventually([&] { return channel().link.rxScratch[2] == 0x44; }));
  // NAK shows that the noisy EOT was not counted: had it been, this one would be the repeat and
  // would get ACK.
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{ACK});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
  EXPECT_EQ(readFileBytes(dir / "out.bin"), content);
}

// On a slow line a sender's repeat of EOT can queue up right behind the
// first one; the two read at once are still the end of the file, not noise.
TEST_F(ReceiverTest, EotAndItsRepeatReadTogetherEndTheFile) {
  startDownload(1);
  ASSERT_EQ(readByte(), 'C');
  Bytes content = randomBytes(100, 9);
  EXPECT_EQ(exchange(dataBlocks(1, content)[0], 0), Bytes{ACK});
  // The pair counts as one first EOT and gets a single NAK; the file ends only with the EOT sent
  // after that refusal.
  EXPECT_EQ(exchange(Bytes{EOT, EOT}, 0), Bytes{NAK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{ACK});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
  EXPECT_EQ(readFileBytes(dir / "out.bin"), content);
}

struct CopiesCase {
  const char* name;
  int protocol;
  bool anotherFile;  // behind the copies block 0 of a second file, else the end of the batch
};
void PrintTo(const CopiesCase& c, std::ostream* os) { *os << c.name; }

class ReceiverAfterEotCopies : public ReceiverTest, public ::testing::WithParamInterface<CopiesCase> {};

// A sender whose EOT went out more than once (a copy at its own time-out
// while the line was paused, another at the refusal of the first) goes on
// at the first acknowledgement. On a slow line the copies still on their
// way and the block it sends next then come in one read: the copies end a
// file that has ended and been answered, and the block behind them is
// taken, not dropped with them (a streaming sender would never send it
// again, and both ends would wait for each other).
TEST_P(ReceiverAfterEotCopies, TakesTheBlockBehindThem) {
  const CopiesCase& c = GetParam();
  bool streams = c.protocol == 4;
  startDownload(c.protocol);
  ASSERT_EQ(readByte(), startChar(c.protocol));
  Bytes first = randomBytes(1500, 12);
  // This reads the ACK and the next request, so the file has already ended when the copies go out.
  sendFile(c.protocol, "a.bin", "1500", first);
  Bytes next{EOT, EOT};
  // Either the header of a five-byte file or the empty name that ends the batch.
  Bytes block = makeBlock(0, c.anotherFile ? headerData("b.bin", "5") : Bytes(128, 0));
  // Copies and block go out in a single write, so that the receiver can meet them in one read.
  next.insert(next.end(), block.begin(), block.end());
  if (c.anotherFile) {
    // The answer belongs to block 0 alone; an extra ACK or NAK for the copies would make the
    // comparison fail.
    EXPECT_EQ(exchange(next), (streams ? Bytes{'G'} : Bytes{ACK, 'C'}));
    for (const Bytes& b : dataBlocks(c.protocol, text("hello"))) {
      if (streams) send(b);
      else EXPECT_EQ(exchange(b, 0), Bytes{ACK});
    }
    // The copies must not count toward the second file: its own first EOT is still refused.
    EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
    EXPECT_EQ(exchange(Bytes{EOT}), (Bytes{ACK, startChar(c.protocol)}));
    endBatch();
  } else {
    EXPECT_EQ(exchange(next, 0), Bytes{ACK});
  }
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete) << feedback(kChannel);
  EXPECT_EQ(readFileBytes(dir / "a.bin"), first);
  if (c.anotherFile) {
    EXPECT_EQ(readFileBytes(dir / "b.bin"), text("hello"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiverAfterEotCopies,
                         ::testing::Values(CopiesCase{"StreamedBatchEnd", 4, false},
                                           CopiesCase{"StreamedNextFile", 4, true},
                                           CopiesCase{"BatchEnd", 3, false}, CopiesCase{"NextFile", 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, IncompleteBlockIsRefusedAfterASecond) {
  startDownload(1);
  ASSERT_EQ(readByte(), 'C');
  Bytes content = randomBytes(100, 10);
  Bytes block = dataBlocks(1, content)[0];
  // 60 of the block's 133 bytes arrive, then silence. The clock starts after the write, and the
  // bound of 800 ms leaves some slack below the second of silence.
  send(Bytes(block.begin(), block.begin() + 60));
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(readByte(3000), NAK);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(800));
  // The complete block is accepted from its first byte, so the 60 bytes of the broken one must
  // have been discarded.
  EXPECT_EQ(exchange(block, 0), Bytes{ACK});
}

// A block whose pieces come slowly, the gaps shorter than the second of
// silence that refuses a block but the whole longer than any single wait of
// the receiver, is taken whole.
TEST_F(ReceiverTest, BlockThatTricklesInIsTaken) {
  startDownload(1);
  ASSERT_EQ(readByte(), 'C');
  Bytes content = randomBytes(100, 11);
  content.back() = 'x';  // the padding, not the data, is what EOT trims
  Bytes block = dataBlocks(1, content)[0];
  // 133 bytes, ten every 120 ms: 1.6 s for the block, never a second without a byte.
  for (std::size_t at = 0; at < block.size(); at += 10) {
    // The last of the 14 pieces has only three bytes.
    std::size_t end = std::min(block.size(), at + 10);
    send(Bytes(block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(end)));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  // A NAK sent while the pieces were still coming would be read here first, so ACK also proves
  // that the block was never refused on the way.
  EXPECT_EQ(readByte(1000), ACK);
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{ACK});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
  EXPECT_EQ(readFileBytes(dir / "out.bin"), content);
}

// After the ACK of block 1 the peer falls silent. Five time-outs each bring a NAK, and then the
// receiver gives up with five CAN. Once data has arrived it asks with NAK, no longer with the
// start character.
TEST_F(ReceiverTest, SilenceBetweenBlocksGetsANakAtEachFlag) {
  platform::setTimeScale(200);
  startDownload(1);
  ASSERT_EQ(readByte(), 'C');
  EXPECT_EQ(exchange(dataBlocks(1, randomBytes(100, 11))[0], 0), Bytes{ACK});
  ASSERT_TRUE(waitEnd(10000));
  Bytes expected(5, NAK);
  expected.insert(expected.end(), 5, CAN);
  EXPECT_EQ(pty.drain(100), expected);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
}

TEST_F(ReceiverTest, RepeatedBlock0IsAcknowledgedAgain) {
  startDownload(3);
  ASSERT_EQ(readByte(), 'C');
  Bytes b0 = makeBlock(0, headerData("r.bin", "5"));
  EXPECT_EQ(exchange(b0), (Bytes{ACK, 'C'}));
  // The sender may have missed the first answer, so the same block 0 gets both bytes again. The
  // transfer then goes on with block 1 of the same file.
  EXPECT_EQ(exchange(b0), (Bytes{ACK, 'C'}));
  EXPECT_EQ(exchange(dataBlocks(3, text("hello"))[0], 0), Bytes{ACK});
  EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
  EXPECT_EQ(exchange(Bytes{EOT}), (Bytes{ACK, 'C'}));
  endBatch();
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
  EXPECT_EQ(readFileBytes(dir / "r.bin"), text("hello"));
}

TEST_F(ReceiverTest, DataBeforeBlock0IsRefused) {
  startDownload(3);
  ASSERT_EQ(readByte(), 'C');
  // Without block 0 there is no name to store the data under. The block is refused, but the
  // transfer stays in its starting state instead of failing.
  EXPECT_EQ(exchange(dataBlocks(3, text("x"))[0]), Bytes{NAK});
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusStarted);
}

TEST_F(ReceiverTest, FiveCanFromTheSenderEndQuietly) {
  startDownload(1);
  ASSERT_EQ(readByte(), 'C');
  std::vector<Bytes> blocks = dataBlocks(1, randomBytes(300, 12));
  EXPECT_EQ(exchange(blocks[0], 0), Bytes{ACK});
  EXPECT_EQ(exchange(blocks[1], 0), Bytes{ACK});
  send(Bytes(5, CAN));
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(feedback(kChannel), "File-transfer is aborted.");
  EXPECT_TRUE(pty.drain(100).empty());
  // Two blocks were acknowledged, yet the file holds only the first: an ACK does not mean that the
  // block is on disk already.
  EXPECT_EQ(fs::file_size(dir / "out.bin"), 128u);  // what was written stays
}

TEST_F(ReceiverTest, XferStopEndsItWithoutAWord) {
  startDownload(1);
  ASSERT_EQ(readByte(), 'C');
  std::vector<Bytes> blocks = dataBlocks(1, randomBytes(300, 13));
  EXPECT_EQ(exchange(blocks[0], 0), Bytes{ACK});
  // The status is already Failed when the call returns. The block sent afterwards must stay
  // unanswered, and the sender is not told with CAN either.
  EXPECT_EQ(XferStop(kChannel), 1);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  send(blocks[1]);
  EXPECT_TRUE(pty.drain(200).empty());
}

struct NameCase {
  const char* label;
  std::string name;
  const char* storedAs;  // nullptr: refused
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ReceiverNames : public ReceiverTest, public ::testing::WithParamInterface<NameCase> {};

// The work folder sits one level below the fixture's own, so a name such as "../x" that escaped
// would show up in dir, where the count at the end finds it.
TEST_P(ReceiverNames, NothingLandsOutsideTheFolder) {
  const NameCase& c = GetParam();
  fs::path work = dir / "work";
  fs::create_directory(work);
  XferSetWorkDir(kChannel, work.c_str());
  startDownload(3);
  ASSERT_EQ(readByte(), 'C');
  Bytes answer = exchange(makeBlock(0, headerData(c.name, "4")));
  if (c.storedAs) {
    EXPECT_EQ(answer, (Bytes{ACK, 'C'}));
    EXPECT_EQ(exchange(dataBlocks(3, text("evil"))[0], 0), Bytes{ACK});
    EXPECT_EQ(exchange(Bytes{EOT}, 0), Bytes{NAK});
    EXPECT_EQ(exchange(Bytes{EOT}), (Bytes{ACK, 'C'}));
    endBatch();
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(readFileBytes(work / c.storedAs), text("evil"));
  } else {
    // A refused name ends the transfer without a byte to the sender, neither NAK nor CAN.
    EXPECT_TRUE(answer.empty());
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
    // rfind() with position 0 can match only at the start, so this checks the beginning of the
    // message and leaves the rest open.
    EXPECT_EQ(feedback(kChannel).rfind("Can not create file " + work.string(), 0), 0u) << feedback(kChannel);
  }
  // The folder holds at most the one file; its parent nothing new.
  std::size_t inWork = std::distance(fs::directory_iterator(work), fs::directory_iterator());
  // The count catches a file stored under an unexpected name, which a check for the expected name
  // alone would miss.
  EXPECT_EQ(inWork, c.storedAs ? 1u : 0u);
  std::size_t inDir = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  EXPECT_EQ(inDir, 1u);
  EXPECT_FALSE(fs::exists("/abs/x"));
}

// Everything up to the last slash, backslash or drive colon is dropped, so "..\..\x" is stored as
// "x". Names that leave nothing usable, such as ".." or "sub/", are refused, as is one of 200
// characters, whose block 0 needs the 1024-byte form. The literal with control characters is split
// before "b" because b is a hex digit and would otherwise be read as part of the \x7f escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverNames,
    ::testing::Values(NameCase{"ParentFolder", "../x", "x"}, NameCase{"Absolute", "/abs/x", "x"},
                      NameCase{"Backslashes", "..\\..\\x", "x"}, NameCase{"DriveLetter", "C:x", "x"},
                      // A device name only on Windows; here an ordinary file in the folder.
                      NameCase{"DeviceName", "CON", "CON"},
                      NameCase{"ControlCharacters", "a\x01\x7f" "b", "a\x01\x7f" "b"},
                      NameCase{"DotDot", "..", nullptr}, NameCase{"FolderOnly", "sub/", nullptr},
                      NameCase{"TooLong", std::string(200, 'n'), nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quillon::test
