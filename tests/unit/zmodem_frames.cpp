// The ZModem frame layer against the exact bytes of the wire format, read
// through a real pty with the input given whole or one byte at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "platform/thread.h"
#include "protocols/zmodem/frames.h"
#include "support/library.h"
#include "support/pty_pair.h"
#include "transfer/link.h"
#include "transfer/protocols.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace zmodem;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kHexLead{'*', '*', 0x18, 'B'};
const Bytes kHexEnd{0x0D, 0x8A, 0x11};
const Bytes kHexEndNoXon{0x0D, 0x8A};

enum class Split { whole, bytewise };

class ZmodemFrames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(test::openChannel(0, pty_.portName()), ""); }
  void TearDown() override {
    if (feeder_.joinable()) feeder_.join();
    ClosePort(0);
    platform::setTimeScale(1);
  }
  Channel& ch() { return channelTable().channels[0]; }

  // Gives the library these bytes, whole or one at a time while it reads.
  void feed(const Bytes& bytes) {
    if (feeder_.joinable()) feeder_.join();
    if (split_ == Split::whole) {
      pty_.write(bytes);
      usleep(20000);  // the pty hands them over
      return;
    }
    feeder_ = std::thread([this, bytes] {
      for (std::uint8_t b : bytes) {
        pty_.write(&b, 1);
        usleep(300);
      }
    });
  }
  void finishFeeding() {
    if (feeder_.joinable()) feeder_.join();
  }
  Bytes sent(std::size_t n) { return pty_.read(n, 2000); }

  test::PtyPair pty_;
  std::thread feeder_;
  Split split_ = Split::whole;
};

// The readers, with the input given whole and one byte at a time.
class ZmodemFrameReaders : public ZmodemFrames, public ::testing::WithParamInterface<Split> {
 protected:
  void SetUp() override {
    ZmodemFrames::SetUp();
    split_ = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Splits, ZmodemFrameReaders, ::testing::Values(Split::whole, Split::bytewise),
                         [](const auto& info) { return info.param == Split::whole ? "Whole" : "Bytewise"; });

struct HexCase {
  const char* name;
  int type;
  std::uint8_t bytes[4];
  const char* text;  // type, four bytes and check value as they go out
  bool xon;
};

const HexCase kHexCases[] = {
    {"ZrqinitIsAllZeros", kZrqinit, {0, 0, 0, 0}, "00000000000000", true},
    {"FirstZrinit", kZrinit, {0x00, 0x08, 0x00, 0x47}, "0100080047" "3bd3", true},
    {"LaterZrinit", kZrinit, {0, 0, 0, 0}, "0100000000" "aa51", true},
    {"ZrposZero", kZrpos, {0, 0, 0, 0}, "0900000000" "a87c", true},
    {"ZfinWithoutXon", kZfin, {0, 0, 0, 0}, "0800000000" "022d", false},
};

TEST_F(ZmodemFrames, HexHeadersGoOutAsTheWireFormatSays) {
  for (const HexCase& c : kHexCases) {
    SCOPED_TRACE(c.name);
    ch().zmodem.txHeaderType = static_cast<std::uint16_t>(c.type);
    std::memcpy(ch().zmodem.zHeader, c.bytes, 4);
    zSendHexHeader(ch());
    Bytes expected = cat({kHexLead, bytesOf(c.text), c.xon ? kHexEnd : kHexEndNoXon});
    EXPECT_EQ(sent(expected.size()), expected);
  }
  EXPECT_TRUE(pty_.drain(50).empty());
}

TEST_P(ZmodemFrameReaders, ZackIsTwentyBytesAndReadsBack) {
  sendHexHeaderAt(ch(), kZack, 1000);
  Bytes wire = sent(20);
  ASSERT_EQ(wire.size(), 20u);
  EXPECT_TRUE(pty_.drain(50).empty()) << "no XON after ZACK";
  feed(wire);
  EXPECT_EQ(zReadHeader(ch()), kZack);
  EXPECT_EQ(zHeaderPosition(ch()), 1000u);
}

struct HeaderCase {
  const char* name;
  Bytes input;
  int noiseCalls;  // calls that each skip one wrong byte before the header
  int type;        // kBad: no header at all
  std::uint8_t bytes[4];
  // A run of CAN is taken as far as it has arrived: the calls it costs
  // depend on how the input came, up to one per CAN.
  bool noiseCallsAtMost = false;
};

const std::vector<HeaderCase>& headerCases() {
  static const std::vector<HeaderCase> cases = {
      {"StartStringAheadOfHeader", cat({bytesOf("rz\r"), kHexLead, bytesOf("00000000000000"), kHexEnd}), 0,
       kZrqinit, {0, 0, 0, 0}},
      {"FirstZrinit", cat({kHexLead, bytesOf("0100080047" "3bd3"), kHexEnd}), 0, kZrinit, {0x00, 0x08, 0x00, 0x47}},
      {"XonInsideTheDigits", cat({kHexLead, bytesOf("01000"), Bytes{0x11}, bytesOf("80047" "3b"), Bytes{0x91},
                                  bytesOf("d3"), kHexEnd}),
       0, kZrinit, {0x00, 0x08, 0x00, 0x47}},
      {"NoiseBeforeHeader", cat({bytesOf("x\x05q"), kHexLead, bytesOf("0900000000" "a87c"), kHexEnd}), 3, kZrpos,
       {0, 0, 0, 0}},
      {"FourCancelsBeforeHeaderAreSkipped", cat({Bytes(4, 0x18), kHexLead, bytesOf("0900000000" "a87c"), kHexEnd}),
       4, kZrpos, {0, 0, 0, 0}, true},
      {"FiveCancelsAreThePeersCancel", Bytes(5, 0x18), 4, kZcan, {}, true},
      {"LrzszCancelIsThePeersCancel", cat({Bytes(10, 0x18), Bytes(10, 0x08)}), 4, kZcan, {}, true},
      {"CancelsBrokenByAnotherByteStartAfresh",
       cat({Bytes(3, 0x18), bytesOf("x"), Bytes(3, 0x18), kHexLead, bytesOf("0900000000" "a87c"), kHexEnd}), 7, kZrpos,
       {0, 0, 0, 0}, true},
      {"WrongCheckValue", cat({kHexLead, bytesOf("0900000000" "a87d"), kHexEnd}), 0, kBad, {}},
      {"UppercaseDigitsDoNotDecode", cat({kHexLead, bytesOf("0100080047" "3BD3"), kHexEnd}), 0, kBad, {}},
      {"ThirtyTwoBitHeaderRefused", Bytes{'*', 0x18, 'C', 0x0A, 0, 0, 0, 0, 1, 2, 3, 4}, 0, kBad, {}},
  };
  return cases;
}

TEST_P(ZmodemFrameReaders, HeaderReaderFindsTheHeader) {
  platform::setTimeScale(20);
  for (const HeaderCase& c : headerCases()) {
    SCOPED_TRACE(c.name);
    ch().link.rxPos = ch().link.rxLen = 0;
    ch().zmodem.cancelRun = 0;
    feed(c.input);
    int noise = 0;
    int type = zReadHeader(ch());
    while (type == kBad && noise < c.noiseCalls) {
      ++noise;
      type = zReadHeader(ch());
    }
    if (c.noiseCallsAtMost) {
      EXPECT_LE(noise, c.noiseCalls);
    } else {
      EXPECT_EQ(noise, c.noiseCalls);
    }
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(ch().zmodem.rxHeaderType, c.type);
    if (c.type != kBad && c.type != kZcan) {
      EXPECT_EQ(Bytes(ch().zmodem.zHeader, ch().zmodem.zHeader + 4), Bytes(c.bytes, c.bytes + 4));
    }
    finishFeeding();
    link::purgeInput(ch());
  }
}

TEST_P(ZmodemFrameReaders, BinaryHeaderRoundTripsInBothEscapingModes) {
  const std::uint32_t positions[] = {0, 0x12345678, 0x00181113, 0x8D0D4000, 0xFFFFFFFF};
  for (int controls = 0; controls < 2; ++controls) {
    for (std::uint32_t position : positions) {
      SCOPED_TRACE(::testing::Message() << "controls " << controls << " position " << std::hex << position);
      ch().zmodem.escapeControls = controls;
      ch().zmodem.txHeaderType = kZdata;
      zSetHeaderPosition(ch(), position);
      zSendBinHeader(ch());
      Bytes wire = pty_.drain(50);
      ASSERT_GE(wire.size(), 10u);
      EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), (Bytes{'*', 0x18, 'A'}));
      for (std::size_t i = 3; i < wire.size(); ++i) {
        EXPECT_NE(wire[i], 0x11) << "XON on the wire at " << i;
        if (controls && wire[i] != 0x18) {
          EXPECT_NE(wire[i] & 0x60, 0) << "control byte at " << i;
        }
      }
      zSetHeaderPosition(ch(), 0);
      feed(wire);
      EXPECT_EQ(zReadHeader(ch()), kZdata);
      EXPECT_EQ(zHeaderPosition(ch()), position);
      finishFeeding();
    }
  }
}

// rz's ZRINIT (sent when it starts, and again as its answer to ZRQINIT) and
// its ZRPOS, byte for byte as it puts them on the line.
const Bytes kRzZrinit = cat({kHexLead, bytesOf("0100000023" "be50"), kHexEnd});
const Bytes kRzZrpos = cat({kHexLead, bytesOf("0900000000" "a87c"), kHexEnd});

// The types of the headers found in what the read-ahead holds (the port
// stays silent), in order.
std::vector<int> headersInReadAhead(Channel& ch) {
  std::vector<int> types;
  while (ch.link.rxPos < ch.link.rxLen) {
    int type = zReadHeader(ch);
    if (type >= 0) types.push_back(type);
  }
  return types;
}

void loadReadAhead(Channel& ch, const Bytes& bytes) {
  std::memcpy(ch.link.rxChunk, bytes.data(), bytes.size());
  ch.link.rxPos = 0;
  ch.link.rxLen = static_cast<std::int32_t>(bytes.size());
  ch.zmodem.cancelRun = 0;
}

// The sender takes rz's first ZRINIT while the read has brought only part of
// the second; the offer's purge drops the rest of it, and rz's ZRPOS comes
// next. Wherever the cut falls, the ZRPOS must be found: nothing of a cut
// header may swallow the lead-in of the header after it.
TEST_F(ZmodemFrames, ZrposAfterAZrinitCutShortByThePurgeIsFound) {
  platform::setTimeScale(50);
  for (std::size_t kept = 0; kept <= kRzZrinit.size(); ++kept) {
    SCOPED_TRACE(::testing::Message() << kept << " bytes of the second ZRINIT kept");
    loadReadAhead(ch(), cat({kRzZrinit, Bytes(kRzZrinit.begin(), kRzZrinit.begin() + static_cast<long>(kept)),
                             kRzZrpos}));
    // Its hex digits and check value whole, the second ZRINIT reads too.
    bool secondWhole = kept >= kRzZrinit.size() - 3;
    std::vector<int> expected = secondWhole ? std::vector<int>{kZrinit, kZrinit, kZrpos}
                                            : std::vector<int>{kZrinit, kZrpos};
    EXPECT_EQ(headersInReadAhead(ch()), expected);
    EXPECT_EQ(zHeaderPosition(ch()), 0u);
  }
}

// rz's two ZRINITs and its ZRPOS, with the read that ends at every byte and
// the rest coming from the port: each header is read whole by one call, its
// CR and LF with it, also when they come only with the next read.
TEST_F(ZmodemFrames, EachHeaderIsReadByOneCallWhereverTheReadEnds) {
  const Bytes stream = cat({kRzZrinit, kRzZrinit, kRzZrpos});
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(::testing::Message() << "read ends after " << cut << " bytes");
    link::purgeInput(ch());
    loadReadAhead(ch(), Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
    pty_.write(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
    usleep(5000);
    EXPECT_EQ(zReadHeader(ch()), kZrinit);
    EXPECT_EQ(zReadHeader(ch()), kZrinit);
    EXPECT_EQ(zReadHeader(ch()), kZrpos);
    EXPECT_EQ(zHeaderPosition(ch()), 0u);
  }
}

// Bytes after a hex header other than its CR, LF (either with the high bit)
// and XON belong to what follows.
TEST_F(ZmodemFrames, OnlyLineEndsAreTakenAfterAHexHeader) {
  platform::setTimeScale(50);
  const Bytes zrpos = cat({kHexLead, bytesOf("0900000000" "a87c")});
  const Bytes ends[] = {{0x0D, 0x0A}, {0x8D, 0x8A}, {0x0D, 0x8A, 0x11}, {0x11, 0x0D, 0x0A}, {0x0D}, {}};
  for (const Bytes& end : ends) {
    SCOPED_TRACE(::testing::Message() << end.size() << " bytes after the check value");
    loadReadAhead(ch(), cat({zrpos, end, bytesOf("xy"), kRzZrinit}));
    EXPECT_EQ(zReadHeader(ch()), kZrpos);
    EXPECT_EQ(zReadByte(ch()), 'x');
    EXPECT_EQ(zReadByte(ch()), 'y');
    EXPECT_EQ(zReadHeader(ch()), kZrinit);
  }
}

// A subpacket's cancel takes four CAN; one more where the next header
// should begin makes the peer's five.
TEST_F(ZmodemFrames, ACancelInsideASubpacketIsCompletedByTheHeaderReader) {
  platform::setTimeScale(50);
  loadReadAhead(ch(), cat({bytesOf("data"), Bytes(5, 0x18)}));
  EXPECT_EQ(zReadDataSubpacket(ch()), kSubpacketCancel);
  EXPECT_EQ(zReadHeader(ch()), kZcan);
  loadReadAhead(ch(), cat({bytesOf("data"), Bytes(4, 0x18), kRzZrpos}));
  EXPECT_EQ(zReadDataSubpacket(ch()), kSubpacketCancel);
  EXPECT_EQ(zReadHeader(ch()), kZrpos) << "four CAN and a header are no cancel";
}

struct EscapedCase {
  const char* name;
  Bytes input;
  int result;
};

TEST_P(ZmodemFrameReaders, EscapedReaderDecodes) {
  platform::setTimeScale(20);
  const EscapedCase cases[] = {
      {"FourCancelsAreACancel", {0x18, 0x18, 0x18, 0x18}, kGotCancel},
      {"ExtraCancelsAreSwallowed", {0x18, 0x18, 0x41}, 0x01},
      {"TwoExtraCancelsAreSwallowed", {0x18, 0x18, 0x18, 0x41}, 0x01},
      {"RubOut", {0x18, 'l'}, 0x7F},
      {"RubOutHigh", {0x18, 'm'}, 0xFF},
      {"FrameEndE", {0x18, 'h'}, kGotCrce},
      {"FrameEndW", {0x18, 'k'}, kGotCrcw},
      {"EscapedControl", {0x18, 0x58}, 0x18},
      {"EscapedHighControl", {0x18, 0xD1}, 0x91},
      {"EscapeNotAllowed", {0x18, 0x21}, kBad},
      {"PlainByte", {0x41}, 0x41},
      {"XonDropped", {0x11, 0x93, 0x42}, 0x42},
      {"TimeoutAfterEscape", {0x18}, kTimeout},
  };
  for (const EscapedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ch().link.rxPos = ch().link.rxLen = 0;
    feed(c.input);
    EXPECT_EQ(zReadEscaped(ch()), c.result);
    finishFeeding();
  }
}

TEST_F(ZmodemFrames, ByteReaderTimesOutAfterAboutASecond) {
  platform::setTimeScale(10);
  std::uint64_t start = platform::nowMs();
  EXPECT_EQ(zReadByte(ch()), kTimeout);
  std::uint64_t took = platform::nowMs() - start;
  EXPECT_GE(took, 900u);
  EXPECT_LE(took, 2500u);
}

struct EscapeCase {
  const char* name;
  bool controls;
  std::uint8_t previous;  // sent just before, under the rule
  std::uint8_t byte;
  Bytes out;
};

TEST_F(ZmodemFrames, EscapingRule) {
  const EscapeCase cases[] = {
      {"CarriageReturnAfterAt", false, 0x40, 0x0D, {0x18, 0x4D}},
      {"HighCarriageReturnAfterHighAt", false, 0xC0, 0x8D, {0x18, 0xCD}},
      {"CarriageReturnAfterOther", false, 0x41, 0x0D, {0x0D}},
      {"LetterAfterAt", false, 0x40, 0x41, {0x41}},
      {"ControlWithEscctl", true, 0x00, 0x04, {0x18, 0x44}},
      {"ControlWithoutEscctl", false, 0x00, 0x04, {0x04}},
      {"HighControlWithEscctl", true, 0x00, 0x84, {0x18, 0xC4}},
      {"Zdle", false, 0x00, 0x18, {0x18, 0x58}},
      {"Dle", false, 0x00, 0x10, {0x18, 0x50}},
      {"Xon", false, 0x00, 0x11, {0x18, 0x51}},
      {"Xoff", false, 0x00, 0x13, {0x18, 0x53}},
      {"HighDle", false, 0x00, 0x90, {0x18, 0xD0}},
      {"HighXon", false, 0x00, 0x91, {0x18, 0xD1}},
      {"HighXoff", false, 0x00, 0x93, {0x18, 0xD3}},
      {"RubOutUnchanged", true, 0x00, 0x7F, {0x7F}},
      {"HighByteUnchanged", true, 0x00, 0xFF, {0xFF}},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ch().zmodem.escapeControls = c.controls;
    zSendEscapedByte(ch(), c.previous);
    Bytes previous = pty_.drain(30);
    zSendEscapedByte(ch(), c.byte);
    EXPECT_EQ(pty_.drain(30), c.out) << "after " << previous.size() << " byte(s)";
  }
}

TEST_F(ZmodemFrames, EscapedBlockStartsTheCarriageReturnRuleAfresh) {
  zSendEscapedByte(ch(), 0x40);
  pty_.drain(30);
  ch().zmodem.escapeControls = 0;
  const std::uint8_t block[] = {0x0D, 0x40, 0x0D};
  std::memcpy(ch().link.packetBuffer, block, sizeof block);
  ch().link.txDataLen = sizeof block;
  zSendEscapedBlock(ch());
  EXPECT_EQ(pty_.drain(30), (Bytes{0x0D, 0x40, 0x18, 0x4D}));
}

// A whole block is escaped from a table, a single byte by the rule itself:
// both must give the same bytes for every value after every kind of byte.
TEST_F(ZmodemFrames, EscapedBlockMatchesTheRuleForEveryByte) {
  Bytes data;
  for (int c = 0; c < 256; ++c) {
    const std::uint8_t b = static_cast<std::uint8_t>(c);
    data.insert(data.end(), {0x40, b, 0xC0, b, b});
  }
  for (int controls = 0; controls < 2; ++controls) {
    SCOPED_TRACE(::testing::Message() << "controls " << controls);
    ch().zmodem.escapeControls = controls;
    ch().zmodem.lastSent = 0;
    Bytes byByte;
    for (std::uint8_t b : data) {
      zSendEscapedByte(ch(), b);
      // The one or two bytes it wrote stand at the start of txBuffer; an
      // escaped byte leaves lastSent different from itself.
      const std::uint8_t* tx = ch().link.txBuffer;
      byByte.insert(byByte.end(), tx, tx + (ch().zmodem.lastSent == b ? 1 : 2));
    }
    EXPECT_EQ(pty_.drain(50), byByte);
    std::memcpy(ch().link.packetBuffer, data.data(), data.size());
    ch().link.txDataLen = static_cast<std::int32_t>(data.size());
    zSendEscapedBlock(ch());
    EXPECT_EQ(pty_.drain(50), byByte);
  }
}

TEST_F(ZmodemFrames, EmptyZcrceSubpacketIsFourBytes) {
  ch().link.txDataLen = 0;
  ch().zmodem.frameEnd = kZcrce;
  zSendDataSubpacket(ch());
  EXPECT_EQ(pty_.drain(50), (Bytes{0x18, 0x68, 0xED, 0xAE}));
}

// A header built ahead and sent in one write with the subpacket after it
// must put the same bytes on the wire as the two sent one after the other,
// also for a block too long to share the buffer with it.
TEST_F(ZmodemFrames, AHeaderBuiltAheadGoesOutWithTheSubpacketUnchanged) {
  for (std::size_t size : {std::size_t{600}, std::size_t{1500}}) {
    SCOPED_TRACE(::testing::Message() << "size " << size);
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    auto prepare = [&] {
      ch().zmodem.escapeControls = 1;
      ch().zmodem.txHeaderType = kZdata;
      zSetHeaderPosition(ch(), 0x00401318);
      std::memcpy(ch().link.packetBuffer, data.data(), data.size());
      ch().link.txDataLen = static_cast<std::int32_t>(data.size());
      ch().zmodem.frameEnd = kZcrcw;
    };
    prepare();
    zSendBinHeader(ch());
    zSendDataSubpacket(ch());
    Bytes apart = pty_.drain(50);
    prepare();
    std::int32_t lead = zBuildBinHeader(ch(), ch().link.txBuffer);
    zSendDataSubpacket(ch(), lead);
    EXPECT_EQ(pty_.drain(50), apart);
  }
}

TEST_P(ZmodemFrameReaders, SubpacketsRoundTripWithEveryByteValue) {
  Bytes data(600);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const std::uint16_t ends[] = {kZcrce, kZcrcg, kZcrcq, kZcrcw};
  for (int controls = 0; controls < 2; ++controls) {
    for (std::uint16_t end : ends) {
      SCOPED_TRACE(::testing::Message() << "controls " << controls << " end " << char(end));
      ch().zmodem.escapeControls = controls;
      std::memcpy(ch().link.packetBuffer, data.data(), data.size());
      ch().link.txDataLen = static_cast<std::int32_t>(data.size());
      ch().zmodem.frameEnd = end;
      zSendDataSubpacket(ch());
      Bytes wire = pty_.drain(50);
      ASSERT_FALSE(wire.empty());
      EXPECT_EQ(wire.back() == 0x11, end == kZcrcw) << "XON only after ZCRCW";
      std::memset(ch().link.packetBuffer, 0, data.size());
      feed(wire);
      EXPECT_EQ(zReadDataSubpacket(ch()), kGotFrameEnd + end);
      ASSERT_EQ(ch().link.rxDataLen, static_cast<std::int32_t>(data.size()));
      EXPECT_EQ(Bytes(ch().link.packetBuffer, ch().link.packetBuffer + data.size()), data);
      finishFeeding();
      ch().link.rxPos = ch().link.rxLen = 0;
      link::purgeInput(ch());
    }
  }
}

struct SubpacketCase {
  const char* name;
  Bytes input;
  int result;
};

TEST_P(ZmodemFrameReaders, DamagedSubpacketsAreReported) {
  platform::setTimeScale(20);
  const SubpacketCase cases[] = {
      {"WrongCheckValue", {'a', 'b', 0x18, 'h', 0x00, 0x00}, kBad},
      {"BadEscape", {'a', 0x18, 0x21, 'b'}, kBad},
      {"CancelInsideData", {'a', 0x18, 0x18, 0x18, 0x18, 0x18}, kSubpacketCancel},
      {"CutShort", {'a', 'b'}, kTimeout},
      {"CutInsideCheckValue", {0x18, 'h', 0xED}, kTimeout},
      {"CorrectEmpty", {0x18, 'h', 0xED, 0xAE}, kGotCrce},
  };
  for (const SubpacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    ch().link.rxPos = ch().link.rxLen = 0;
    feed(c.input);
    EXPECT_EQ(zReadDataSubpacket(ch()), c.result);
    finishFeeding();
    link::purgeInput(ch());
  }
}

TEST_P(ZmodemFrameReaders, SubpacketLongerThanTheBufferIsDamaged) {
  Bytes input(kBufferSize + 100, 'z');
  input.push_back(0x18);
  input.push_back('h');
  ch().link.packetBuffer[kBufferSize - 1] = 0;
  ch().link.txBuffer[0] = 0x5A;  // the buffer right after packetBuffer stays untouched
  feed(input);
  EXPECT_EQ(zReadDataSubpacket(ch()), kBad);
  EXPECT_LE(ch().link.rxDataLen, kBufferSize);
  EXPECT_EQ(ch().link.txBuffer[0], 0x5A);
}

TEST_F(ZmodemFrames, HeaderPositionIsLittleEndian) {
  zSetHeaderPosition(ch(), 0x12345678);
  EXPECT_EQ(Bytes(ch().zmodem.zHeader, ch().zmodem.zHeader + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(zHeaderPosition(ch()), 0x12345678u);
}

TEST_F(ZmodemFrames, AbortIsSixteenCancels) {
  zSendAbort(ch());
  EXPECT_EQ(pty_.drain(50), Bytes(16, 0x18));
}

TEST_P(ZmodemFrameReaders, InputWaitingSkipsFlowControlWithoutWaiting) {
  feed({0x11, 0x91, 0x13});
  finishFeeding();
  usleep(20000);
  std::uint64_t start = platform::nowMs();
  EXPECT_FALSE(zInputWaiting(ch()));
  EXPECT_LT(platform::nowMs() - start, 100u);
  feed({0x11, '*'});
  finishFeeding();
  usleep(20000);
  EXPECT_TRUE(zInputWaiting(ch()));
  EXPECT_EQ(zReadByte(ch()), '*');
}

}  // namespace
}  // namespace quillon
