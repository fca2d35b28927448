// The XModem family sender against a scripted receiver on a pty pair.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "tests/engine/xmodem_peer.h"

namespace quillon::test {
namespace {

// The blocks as one line: X for STX, S for SOH with the number, E for EOT.
std::string sequence(const std::vector<Block>& blocks) {
  std::string s;
  for (const Block& b : blocks) {
    if (!s.empty()) s += ' ';
    if (b.header == EOT) {
      s += 'E';
    } else {
      s += b.header == STX ? 'X' : 'S';
      s += std::to_string(b.number);
    }
  }
  return s;
}

class SenderTest : public XmodemEngineTest {
 protected:
  // Plays a well-behaved receiver from its start character to the end of
  // the transfer and returns what came, EOTs included.
  std::vector<Block> receiveAll(std::uint8_t start, bool crc, bool batch, bool streaming) {
    std::vector<Block> blocks;
    send(start);
    bool headerNext = batch;
    while (blocks.size() < 400) {
      Block b = readBlock(crc);
      if (b.header == 0) break;
      blocks.push_back(b);
      if (b.header == EOT) {
        if (!batch) {
          send(ACK);
          break;
        }
        send(Bytes{ACK, static_cast<std::uint8_t>(streaming ? 'G' : 'C')});
        headerNext = true;
        continue;
      }
      EXPECT_TRUE(b.sound) << "block " << int(b.number) << " damaged";
      if (headerNext) {
        headerNext = false;
        bool empty = std::all_of(b.data.begin(), b.data.end(), [](std::uint8_t v) { return v == 0; });
        if (empty) {
          send(ACK);
          break;
        }
        send(streaming ? Bytes{'G'} : Bytes{ACK, 'C'});
        continue;
      }
      if (!streaming) send(ACK);
    }
    return blocks;
  }

  // Plays the receiver of a one-file YModem batch up to the end-of-batch
  // block, which it returns unanswered.
  Block batchUpToItsEnd() {
    writeFileBytes(dir / "f", randomBytes(10, 5));
    startUpload(3, {"f"});
    send('C');
    EXPECT_EQ(readBlock().number, 0);
    send(Bytes{ACK, 'C'});
    EXPECT_TRUE(readBlock().sound);
    send(ACK);
    EXPECT_EQ(readByte(), EOT);
    send(Bytes{ACK, 'C'});
    Block end = readBlock();
    EXPECT_EQ(end.number, 0);
    EXPECT_EQ(end.data, Bytes(128, 0));
    return end;
  }
};

struct SequenceCase {
  const char* name;
  int protocol;
  std::uint8_t start;
  std::vector<std::size_t> sizes;
  const char* expected;
  int protocolAfter;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class SenderSequence : public SenderTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SenderSequence, SendsTheBlocksTheReceiverAskedFor) {
  const SequenceCase& c = GetParam();
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    names.push_back("file " + std::to_string(i) + ".bin");  // spaces stay in names
    contents.push_back(randomBytes(c.sizes[i], static_cast<unsigned>(i + 7)));
    writeFileBytes(dir / names.back(), contents.back());
  }
  startUpload(c.protocol, names);
  bool batch = c.protocolAfter >= 3;
  bool streaming = c.protocolAfter == 4;
  std::vector<Block> blocks = receiveAll(c.start, c.start != NAK, batch, streaming);
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(sequence(blocks), c.expected);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete) << feedback(kChannel);
  EXPECT_EQ(channel().xferSettings.protocol, c.protocolAfter);

  // Each file's blocks carry its bytes, then SUB; block 0 its name, size, date and mode.
  std::size_t file = 0;
  Bytes data;
  for (std::size_t i = 0; i < blocks.size() && file < c.sizes.size(); ++i) {
    const Block& b = blocks[i];
    if (batch && data.empty() && b.number == 0 && b.header != EOT && (i == 0 || blocks[i - 1].header == EOT)) {
      const std::string facts = announcedFacts(dir / names[file]);
      Bytes expect = headerData(names[file], facts, b.data.size());
      std::fill(expect.begin() + static_cast<long>(names[file].size() + 2 + facts.size()), expect.end(), SUB);
      EXPECT_EQ(b.data, expect) << "block 0 of " << names[file];
      continue;
    }
    if (b.header == EOT) {
      ASSERT_GE(data.size(), contents[file].size());
      EXPECT_TRUE(std::equal(contents[file].begin(), contents[file].end(), data.begin())) << names[file];
      EXPECT_TRUE(std::all_of(data.begin() + static_cast<long>(contents[file].size()), data.end(),
                              [](std::uint8_t v) { return v == SUB; }));
      EXPECT_LT(data.size() - contents[file].size(), 1024u);
      data.clear();
      ++file;
      continue;
    }
    data.insert(data.end(), b.data.begin(), b.data.end());
  }
  EXPECT_EQ(file, c.sizes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderSequence,
    ::testing::Values(
        SequenceCase{"NakGivesChecksumBlocks", 0, NAK, {200}, "S1 S2 E", 0},
        SequenceCase{"CToXmodemGives1K", 0, 'C', {200}, "X1 E", 2},
        SequenceCase{"XmodemCrc", 1, 'C', {129}, "S1 S2 E", 1},
        SequenceCase{"NakToXmodemCrcGivesChecksumBlocks", 1, NAK, {200}, "S1 S2 E", 1},
        SequenceCase{"NakToXmodem1kKeeps1kBlocksWithTheChecksum", 2, NAK, {1100}, "X1 S2 E", 2},
        SequenceCase{"OneKKeeps130BytesInOneBigBlock", 2, 'C', {130}, "X1 E", 2},
        SequenceCase{"OneKSends100BytesInASmallBlock", 2, 'C', {100}, "S1 E", 2},
        SequenceCase{"EmptyXmodemFileIsJustEot", 1, 'C', {0}, "E", 1},
        SequenceCase{"YmodemShortTailStaysSmall", 3, 'C', {1100, 300}, "X0 X1 S2 E S0 S1 S2 S3 E S0", 3},
        SequenceCase{"YmodemExactBlockKeepsBigHeader", 3, 'C', {1024, 10}, "X0 X1 E X0 S1 E S0", 3},
        SequenceCase{"YmodemEmptyFile", 3, 'C', {0}, "X0 E S0", 3},
        SequenceCase{"CToYmodemGGivesYmodem", 4, 'C', {2000}, "X0 X1 X2 E S0", 3},
        SequenceCase{"YmodemGStreams", 4, 'G', {3000, 5}, "X0 X1 X2 X3 E X0 S1 E S0", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A checksum receiver's NAK at the start changes this run only: the next
// upload with the same setting answers a 'C' with CRC blocks again, and
// after block 1 a NAK is a refusal, not a request for the checksum.
TEST_F(SenderTest, ChecksumFallbackHoldsForItsRunOnly) {
  for (int protocol : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "protocol " << protocol);
    Bytes content = randomBytes(1100, 8);
    writeFileBytes(dir / "f", content);
    startUpload(protocol, {"f"});
    std::vector<Block> checksum = receiveAll(NAK, false, false, false);
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete) << feedback(kChannel);
    ASSERT_FALSE(checksum.empty());
    EXPECT_TRUE(checksum[0].sound);
    EXPECT_EQ(checksum[0].header, protocol == 2 ? STX : SOH);
    ASSERT_EQ(XferStart(kChannel), 1) << feedback(kChannel);
    send('C');
    Block first = readBlock(true);
    EXPECT_TRUE(first.sound) << "a CRC block again";
    send(NAK);
    Block again = readBlock(true);
    EXPECT_TRUE(again.sound) << "still a CRC block after a NAK";
    EXPECT_EQ(again.number, 1);
    EXPECT_EQ(channel().xferSettings.protocol, protocol);
    XferStop(kChannel);
    pty.drain(50);
  }
}

// When every file has been acknowledged, the ACK of the end-of-batch block
// is waited for only a few seconds: rb's last one is often lost on ptys, and
// a 20 s flag for it would stall the end of every such batch.
TEST_F(SenderTest, UnansweredEndOfBatchEndsTheBatchWithinAMoment) {
  platform::setTimeScale(20);
  batchUpToItsEnd();
  std::uint64_t sent = platform::nowMs();
  ASSERT_TRUE(waitEnd());
  std::uint64_t waited = platform::nowMs() - sent;
  platform::setTimeScale(1);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
  EXPECT_EQ(feedback(kChannel), "") << "no time-out was counted";
  // A few seconds; a flag would come only after 18 s or more.
  EXPECT_GE(waited, 3900u);
  EXPECT_LT(waited, 15000u);
  EXPECT_TRUE(pty.drain(100).empty()) << "the block is not sent again";
}

// A refused end-of-batch block goes out again, also when the refusal comes
// only after the second of silence in which a receiver gives up on a block
// that broke off on the way.
TEST_F(SenderTest, RefusedEndOfBatchIsSentAgain) {
  for (int delayMs : {0, 1500}) {
    SCOPED_TRACE(::testing::Message() << "refused after " << delayMs << " ms");
    // The block waits four seconds for its answer: at 2x a loaded machine
    // may oversleep the refusal by more than a second and still be in time.
    platform::setTimeScale(2);
    Block end = batchUpToItsEnd();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs / 2));
    send(NAK);
    EXPECT_EQ(readBlock().data, end.data);
    send(ACK);
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
  }
  platform::setTimeScale(1);
}

TEST_F(SenderTest, Block256CarriesNumberZero) {
  writeFileBytes(dir / "big.bin", randomBytes(256 * 128 + 1, 3));
  startUpload(1, {"big.bin"});
  std::vector<Block> blocks = receiveAll('C', true, false, false);
  ASSERT_TRUE(waitEnd());
  ASSERT_EQ(blocks.size(), 258u);
  EXPECT_EQ(blocks[255].number, 0);
  EXPECT_EQ(blocks[255].complement, 0xFF);
  EXPECT_EQ(blocks[256].number, 1);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
}

TEST_F(SenderTest, OnlyTheFirstEntryGoesUnderXmodem) {
  for (const char* n : {"a", "b", "c"}) writeFileBytes(dir / n, randomBytes(10, 1));
  startUpload(3, {"a", "b", "c"});  // listed under a batch protocol
  XferStop(kChannel);
  XferSetParam(kChannel, XferUpload, XferProtocolXmodemCrc);
  ASSERT_EQ(XferStart(kChannel), 1);
  EXPECT_EQ(sequence(receiveAll('C', true, false, false)), "S1 E");
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(channel().xferSettings.fileCount, 1);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
}

struct RefusalCase {
  const char* name;
  int protocol;
  std::uint8_t start;
  std::uint8_t refusal;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SenderRefusal : public SenderTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SenderRefusal, RefusedBlockGoesOutAgainUnchanged) {
  const RefusalCase& c = GetParam();
  writeFileBytes(dir / "f", randomBytes(3000, 5));
  startUpload(c.protocol, {"f"});
  send(c.start);
  if (c.protocol >= 3) {
    ASSERT_EQ(readBlock().number, 0);
    send(Bytes{ACK, 'C'});
  }
  Block first = readBlock();
  ASSERT_TRUE(first.sound);
  send(c.refusal);
  Block again = readBlock();
  EXPECT_EQ(again.number, first.number);
  EXPECT_EQ(again.data, first.data);
  send(ACK);
  EXPECT_EQ(readBlock().number, first.number + 1);
  // Resends count nothing.
  int expected = static_cast<int>(2 * first.data.size());
  EXPECT_TRUE(eventually([&] { return XferGetCurrBytes(kChannel) == expected; })) << XferGetCurrBytes(kChannel);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusProgress);
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderRefusal,
                         ::testing::Values(RefusalCase{"Nak", 1, 'C', NAK},
                                           RefusalCase{"StartCharacter", 1, 'C', 'C'},
                                           RefusalCase{"GAfterFallingBackToYmodem", 4, 'C', 'G'},
                                           RefusalCase{"YmodemNak", 3, 'C', NAK}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderTest, Block0IsResentUntilAcknowledged) {
  writeFileBytes(dir / "f", randomBytes(10, 5));
  startUpload(3, {"f"});
  send('C');
  Block b0 = readBlock();
  ASSERT_EQ(b0.number, 0);
  send(NAK);
  EXPECT_EQ(readBlock().data, b0.data);
  send('C');  // a 'C' before any ACK asks for it again too
  EXPECT_EQ(readBlock().data, b0.data);
  send(Bytes{ACK, 'C'});
  Block b1 = readBlock();
  EXPECT_EQ(b1.number, 1);
  EXPECT_TRUE(b1.sound);
}

// Away from a flag the sender sleeps until the answer comes; the flag itself
// must still be seen at once, or a lost answer costs far more than 20 s.
TEST_F(SenderTest, AFlagResendsBlock0WithinMomentsOfItsRaising) {
  platform::setTimeScale(20);
  writeFileBytes(dir / "f", randomBytes(10, 5));
  startUpload(3, {"f"});
  send('C');
  Block b0 = readBlock();
  ASSERT_EQ(b0.number, 0);
  std::uint64_t sent = platform::nowMs();
  Block again = readBlock(true, 5000);
  std::uint64_t waited = platform::nowMs() - sent;
  platform::setTimeScale(1);
  EXPECT_EQ(again.data, b0.data);
  // Ten two-second ticks, the first of which may come at once; a flag
  // missed would cost another 18 s. The upper bound leaves room for a loaded
  // machine, where a real 100 ms is 2 s of this scaled clock.
  EXPECT_GE(waited, 18000u);
  EXPECT_LE(waited, 30000u);
}

TEST_F(SenderTest, EotIsRepeatedUntilAcknowledged) {
  writeFileBytes(dir / "f", randomBytes(10, 5));
  startUpload(1, {"f"});
  send('C');
  ASSERT_TRUE(readBlock().sound);
  send(ACK);
  EXPECT_EQ(readByte(), EOT);
  send(NAK);
  EXPECT_EQ(readByte(), EOT);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusProgress);
  send(ACK);
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
}

// A receiver that answered the first EOT with NAK and its repeat with ACK
// may have both answers read at once; the ACK must not be lost behind the
// NAK, or the sender repeats EOT to a receiver that has moved on.
TEST_F(SenderTest, AnAckBehindANakInOneReadEndsTheFile) {
  writeFileBytes(dir / "f", randomBytes(10, 5));
  startUpload(3, {"f"});
  send('C');
  ASSERT_EQ(readBlock().number, 0);
  send(Bytes{ACK, 'C'});
  ASSERT_TRUE(readBlock().sound);
  send(ACK);
  EXPECT_EQ(readByte(), EOT);
  send(Bytes{NAK, ACK});
  send('C');
  Block end = readBlock();
  EXPECT_EQ(end.header, SOH) << "the sender repeated EOT instead of ending the batch";
  EXPECT_EQ(end.number, 0);
  EXPECT_EQ(end.data, Bytes(128, 0));
}

// A receiver behind a paused line meets the first EOT, its copy sent at
// the sender's flag and one sent at the refusal of the first, one behind
// the other, and answers the copy it meets after the file ended with ACK
// and 'C' again. That answer comes after the one that ended the file: the
// next file's block 0 waits for it to pass and for its own answer, and no
// data block goes out on a stale acceptance.
TEST_F(SenderTest, AnswersToEotCopiesAreNotTakenForTheNextBlock0) {
  writeFileBytes(dir / "a", randomBytes(10, 5));
  writeFileBytes(dir / "b", randomBytes(10, 6));
  platform::setTimeScale(20);
  startUpload(3, {"a", "b"});
  send('C');
  ASSERT_EQ(readBlock().number, 0);
  send(Bytes{ACK, 'C'});
  ASSERT_TRUE(readBlock().sound);
  send(ACK);
  ASSERT_EQ(readByte(), EOT);
  ASSERT_EQ(readByte(5000), EOT) << "no copy at the flag";
  platform::setTimeScale(1);
  send(NAK);  // the first EOT's answer
  ASSERT_EQ(readByte(), EOT);
  send(Bytes{ACK, 'C'});  // the flag copy's: the file has ended
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send(Bytes{ACK, 'C'});  // the last copy's, after the end
  Block b0 = readBlock();
  ASSERT_EQ(b0.number, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b0.data.data())), "b");
  EXPECT_TRUE(pty.drain(300).empty()) << "a data block went out before block 0 was answered";
  send(Bytes{ACK, 'C'});
  Block b1 = readBlock();
  EXPECT_EQ(b1.number, 1);
  EXPECT_TRUE(b1.sound);
  send(ACK);
  EXPECT_EQ(readByte(), EOT);
  send(Bytes{ACK, 'C'});
  EXPECT_EQ(readBlock().data, Bytes(128, 0));
  send(ACK);
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete);
}

struct CancelCase {
  const char* name;
  bool atStart;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class SenderCancel : public SenderTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(SenderCancel, FiveCanEndTheTransferQuietly) {
  writeFileBytes(dir / "f", randomBytes(300, 5));
  startUpload(1, {"f"});
  if (!GetParam().atStart) {
    send('C');
    ASSERT_TRUE(readBlock().sound);
  }
  send(Bytes{CAN, CAN, CAN, CAN, CAN});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(feedback(kChannel), "File-Transfer is aborted.");
  EXPECT_TRUE(pty.drain(100).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderCancel,
                         ::testing::Values(CancelCase{"WhileWaitingForTheStart", true},
                                           CancelCase{"WhileWaitingForAnAnswer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class SenderGiveUp : public SenderTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(SenderGiveUp, SixthFlagSendsFiveCan) {
  platform::setTimeScale(200);
  writeFileBytes(dir / "f", randomBytes(300, 5));
  startUpload(1, {"f"});
  if (!GetParam().atStart) {
    send('C');
    ASSERT_TRUE(readBlock().sound);
  }
  ASSERT_TRUE(waitEnd(10000));
  // Nothing but the cancel: a flag alone never resends the block.
  EXPECT_EQ(pty.drain(100), Bytes(5, CAN));
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(feedback(kChannel), "Maximum timeouts reached, action terminated.");
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderGiveUp,
                         ::testing::Values(CancelCase{"NoStart", true}, CancelCase{"NoAnswer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderTest, XferStopEndsItWithoutAWord) {
  writeFileBytes(dir / "f", randomBytes(300, 5));
  startUpload(1, {"f"});
  send('C');
  ASSERT_TRUE(readBlock().sound);
  EXPECT_EQ(XferStop(kChannel), 1);
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  send(ACK);
  EXPECT_TRUE(pty.drain(200).empty());
}

TEST_F(SenderTest, FileEndingEarlyCancelsTheTransfer) {
  std::filesystem::path f = dir / "f";
  writeFileBytes(f, randomBytes(1000, 5));
  startUpload(1, {"f"});
  send('C');
  ASSERT_TRUE(readBlock().sound);
  std::filesystem::resize_file(f, 200);
  send(ACK);
  EXPECT_EQ(pty.drain(200), Bytes(5, CAN));
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(feedback(kChannel), "Can not read file " + f.string());
}

TEST_F(SenderTest, EntryThatCannotBeOpenedFailsTheBatch) {
  std::filesystem::create_directory(dir / "folder");
  writeFileBytes(dir / "b.bin", randomBytes(50, 5));
  startUpload(3, {"folder", "b.bin"});
  std::vector<Block> blocks = receiveAll('C', true, true, false);
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(sequence(blocks), "X0 S1 E S0");
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks[0].data.data())), "b.bin");
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(feedback(kChannel), "Can not create file " + (dir / "folder").string());
}

TEST_F(SenderTest, XmodemFileThatCannotBeOpenedEndsAtOnce) {
  std::filesystem::create_directory(dir / "folder");
  startUpload(1, {"folder"});
  send('C');
  EXPECT_EQ(pty.drain(200), Bytes(5, CAN));
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(feedback(kChannel), "Can not create file " + (dir / "folder").string());
}

TEST_F(SenderTest, XmodemWithEmptyListFails) {
  startUpload(1, {});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(channel().xferSettings.fileCount, 0);
  EXPECT_NE(feedback(kChannel), "");
  EXPECT_TRUE(pty.drain(50).empty());
}

// The blocks that came until the line went quiet, and whether they run on
// one from the other with nothing missing or damaged between them.
struct Stream {
  std::vector<Block> blocks;
  bool whole = true;
};

// A receiver that stops reading mid-stream: the sender waits for the line
// as long as it would wait for an answer, and the stream it leaves has no
// hole in it.
class StalledReceiver : public SenderTest {
 protected:
  // Reads YModem-G data blocks until something else comes or the line is
  // quiet for ms; what follows them is left in rest.
  Stream readStream(std::uint8_t firstNumber, int ms) {
    Stream s;
    std::uint8_t expected = firstNumber;
    for (;;) {
      Block b = readBlock(true, ms);
      if (b.header != STX && b.header != SOH) {
        rest = b.header;
        return s;
      }
      s.whole = s.whole && b.sound && b.number == expected;
      ++expected;
      s.blocks.push_back(b);
    }
  }
  int rest = 0;
};

TEST_F(StalledReceiver, ALineThatNeverTakesBytesAgainEndsInTheUsualGiveUp) {
  quillon::platform::setTimeScale(20);
  writeFileBytes(dir / "f", randomBytes(4 << 20, 9));
  startUpload(4, {"f"});
  send('G');
  ASSERT_TRUE(readBlock().sound);
  send('G');
  ASSERT_TRUE(readBlock().sound);  // streaming has begun; from here nobody reads
  // Three flags later (60 s of engine time) the sender is still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(channel().xfer.busy.load(), 1);
  ASSERT_TRUE(waitEnd(8000));
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_EQ(feedback(kChannel), "Maximum timeouts reached, action terminated.");
  // What the line held when the sender gave up is gone; the cancel follows.
  Bytes after = pty.drain(300);
  EXPECT_GE(std::count(after.begin(), after.end(), CAN), 5);
}

TEST_F(StalledReceiver, AReceiverThatReadsAgainAfterAPauseGetsEveryByte) {
  quillon::platform::setTimeScale(20);
  Bytes file = randomBytes(1 << 20, 11);
  writeFileBytes(dir / "f", file);
  startUpload(4, {"f"});
  send('G');
  Block header = readBlock();
  ASSERT_TRUE(header.sound);
  send('G');
  // 80 s of engine time without reading: four flags, short of the give-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  Stream s = readStream(1, 3000);
  EXPECT_TRUE(s.whole);
  ASSERT_EQ(rest, EOT);
  Bytes got;
  for (const Block& b : s.blocks) got.insert(got.end(), b.data.begin(), b.data.end());
  got.resize(std::min(got.size(), file.size()));
  EXPECT_EQ(got, file);
  send(Bytes{ACK, 'G'});
  Block end = readBlock();
  EXPECT_TRUE(end.sound && end.number == 0);
  send(ACK);
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusComplete) << feedback(kChannel);
}

// A user interface that polls the input count, and a button that sends or
// reads raw data, while a transfer streams to a receiver that reads slowly:
// the worker's stream stays whole (before, the count moved the worker's
// unsent bytes from a second thread and could corrupt them or crash), the
// raw calls move nothing until the transfer has ended, and then they work
// at once.
TEST_F(StalledReceiver, RawCallsFromAnotherThreadLeaveTheStreamWhole) {
  Bytes file = randomBytes(1 << 20, 13);
  writeFileBytes(dir / "f", file);
  startUpload(4, {"f"});
  send('G');
  ASSERT_TRUE(readBlock().sound);
  send('G');
  std::atomic<bool> quit{false};
  std::atomic<int> moved{0}, counts{0};
  std::thread ui([&] {
    while (!quit.load()) {
      if (GetInputDataCount(kChannel) >= 0) counts.fetch_add(1);
      const std::uint8_t press[4] = {'p', 'r', 'e', 's'};
      std::uint8_t buffer[16];
      unsigned n = 99;
      SendData(kChannel, press, sizeof press, &n);
      moved.fetch_add(static_cast<int>(n));
      ReceiveData(kChannel, buffer, sizeof buffer, &n);
      moved.fetch_add(static_cast<int>(n));
    }
  });
  Bytes got;
  bool whole = true;
  for (std::uint8_t expected = 1;; ++expected) {
    // Slower than the sender: its own buffer fills and stays in use.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    Block b = readBlock();
    if (b.header != STX) {
      EXPECT_EQ(b.header, EOT) << "after " << got.size() << " bytes";
      break;
    }
    whole = whole && b.sound && b.number == expected;
    got.insert(got.end(), b.data.begin(), b.data.end());
  }
  quit.store(true);
  ui.join();
  EXPECT_TRUE(whole);
  got.resize(std::min(got.size(), file.size()));
  EXPECT_EQ(got, file);
  EXPECT_EQ(moved.load(), 0);
  EXPECT_GT(counts.load(), 100);
  EXPECT_EQ(feedback(kChannel), "A file transfer is using the port: no data was moved.");
  send(Bytes{ACK, 'G'});
  EXPECT_TRUE(readBlock().sound);
  send(ACK);
  ASSERT_TRUE(waitEnd());
  ASSERT_EQ(GetXferStatus(kChannel), XferStatusComplete) << feedback(kChannel);
  const std::uint8_t after[3] = {'o', 'k', '!'};
  unsigned n = 0;
  ASSERT_EQ(SendData(kChannel, after, sizeof after, &n), 1);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(read(3), (Bytes{'o', 'k', '!'}));
}

}  // namespace
}  // namespace quillon::test
