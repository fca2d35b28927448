// The ZModem frame layer against the exact bytes of the wire format: what
// goes out through a real pty, and the readers' I/O around the scanners
// (zmodem_scan.cpp has the scanners themselves): their waits, refills and
// what they keep in the channel between calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "platform/thread.h"
#include "protocols/routines.h"
#include "protocols/zmodem/frames.h"
#include "support/library.h"
#include "support/pty_pair.h"
#include "support/zmodem_wire.h"
#include "transfer/link.h"

namespace quillon {
namespace {

using namespace zmodem;
using namespace zwire;

const Bytes kHexEndNoXon{0x0D, 0x8A};

class ZmodemFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::openChannel(0, pty_.portName()), "");
    ch().link.rxPos = ch().link.rxLen = 0;  // nothing read ahead by an earlier test
  }
  void TearDown() override {
    ClosePort(0);
    platform::setTimeScale(1);
  }
  Channel& ch() { return channelTable().channels[0]; }

  Bytes sent(std::size_t n) { return pty_.read(n, 2000); }
  // Waits until n bytes written to the pty wait at the port.
  void arrived(std::size_t n) {
    ASSERT_TRUE(test::waitUntil([&] { return pty_.unread() >= static_cast<int>(n); }));
  }

  test::PtyPair pty_;
};

// Puts the bytes in the read-ahead, as if a read had just brought them.
void loadReadAhead(Channel& ch, const Bytes& bytes) {
  std::memcpy(ch.link.rxChunk, bytes.data(), bytes.size());
  ch.link.rxPos = 0;
  ch.link.rxLen = static_cast<std::int32_t>(bytes.size());
  ch.zmodem.cancelRun = 0;
}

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
    Header header{static_cast<std::uint8_t>(c.type), {}};
    std::memcpy(header.data, c.bytes, 4);
    zSendHexHeader(ch(), header);
    Bytes expected = cat({kHexLead, bytesOf(c.text), c.xon ? kHexEnd : kHexEndNoXon});
    EXPECT_EQ(sent(expected.size()), expected);
  }
  EXPECT_TRUE(pty_.drain(50).empty());
}

TEST_F(ZmodemFrames, ZackIsTwentyBytesAndReadsBack) {
  sendHexHeaderAt(ch(), kZack, 1000);
  Bytes wire = sent(20);
  ASSERT_EQ(wire.size(), 20u);
  EXPECT_TRUE(pty_.drain(50).empty()) << "no XON after ZACK";
  loadReadAhead(ch(), wire);
  EXPECT_EQ(zReadHeader(ch()), kZack);
  EXPECT_EQ(zHeaderPosition(ch()), 1000u);
}

TEST_F(ZmodemFrames, BinaryHeaderRoundTripsInBothEscapingModes) {
  const std::uint32_t positions[] = {0, 0x12345678, 0x00181113, 0x8D0D4000, 0xFFFFFFFF};
  for (int controls = 0; controls < 2; ++controls) {
    for (std::uint32_t position : positions) {
      SCOPED_TRACE(::testing::Message() << "controls " << controls << " position " << std::hex << position);
      ch().zmodem.escapeControls = controls;
      zSendBinHeader(ch(), headerAt(kZdata, position));
      Bytes wire = pty_.drain(50);
      ASSERT_GE(wire.size(), 10u);
      EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), (Bytes{'*', 0x18, 'A'}));
      for (std::size_t i = 3; i < wire.size(); ++i) {
        EXPECT_NE(wire[i], 0x11) << "XON on the wire at " << i;
        if (controls && wire[i] != 0x18) {
          EXPECT_NE(wire[i] & 0x60, 0) << "control byte at " << i;
        }
      }
      loadReadAhead(ch(), wire);
      EXPECT_EQ(zReadHeader(ch()), kZdata);
      EXPECT_EQ(zHeaderPosition(ch()), position);
    }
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
    arrived(stream.size() - cut);
    EXPECT_EQ(zReadHeader(ch()), kZrinit);
    EXPECT_EQ(zReadHeader(ch()), kZrinit);
    EXPECT_EQ(zReadHeader(ch()), kZrpos);
    EXPECT_EQ(zHeaderPosition(ch()), 0u);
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

// What the line's silence decides, through the waits of the header reader:
// a header cut short is bad, a hex header whose line ends never come is
// whole; either way the next header is found. A run of CAN at hand is
// judged without a wait, and its count goes on in the channel.
TEST_F(ZmodemFrames, SilenceDecidesAHeaderBegun) {
  platform::setTimeScale(50);
  const struct {
    const char* name;
    Bytes begun;
    int result;
  } cases[] = {
      {"cut short", cat({kHexLead, bytesOf("0900")}), kBad},
      {"no line ends", cat({kHexLead, bytesOf("0900000000" "a87c")}), kZrpos},
      {"three CAN", Bytes(3, 0x18), kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loadReadAhead(ch(), c.begun);
    EXPECT_EQ(zReadHeader(ch()), c.result);
    EXPECT_EQ(ch().link.rxPos, ch().link.rxLen);
    pty_.write(kRzZrinit);
    arrived(kRzZrinit.size());
    EXPECT_EQ(zReadHeader(ch()), kZrinit);
  }
  loadReadAhead(ch(), Bytes(3, 0x18));
  EXPECT_EQ(zReadHeader(ch()), kBad);
  EXPECT_EQ(ch().zmodem.cancelRun, 3);
  pty_.write(Bytes(2, 0x18));
  arrived(2);
  EXPECT_EQ(zReadHeader(ch()), kZcan);
}

// A cancel requested here ends the subpacket read as damage.
TEST_F(ZmodemFrames, ASubpacketIsBadOnceACancelIsRequested) {
  const Bytes subpacket{'a', 'b', 'c', 0x18, 'k', 0x59, 0xD9};
  for (int requested : {0, 1}) {
    loadReadAhead(ch(), subpacket);
    ch().xfer.cancelRequested.store(requested);
    EXPECT_EQ(zReadDataSubpacket(ch()), requested ? kBad : kGotCrcw) << requested;
  }
  ch().xfer.cancelRequested.store(0);
}

TEST_F(ZmodemFrames, ByteReaderTimesOutAfterAboutASecond) {
  platform::setTimeScale(2);  // the bound above leaves a loaded machine 750 ms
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
  zSendEscapedBlock(ch(), block, sizeof block);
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
    zSendEscapedBlock(ch(), data.data(), static_cast<std::int32_t>(data.size()));
    EXPECT_EQ(pty_.drain(50), byByte);
  }
}

TEST_F(ZmodemFrames, EmptyZcrceSubpacketIsFourBytes) {
  zSendDataSubpacket(ch(), {nullptr, 0, kZcrce});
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
    ch().zmodem.escapeControls = 1;
    const Header header = headerAt(kZdata, 0x00401318);
    const Subpacket subpacket{data.data(), static_cast<std::int32_t>(data.size()), kZcrcw};
    zSendBinHeader(ch(), header);
    zSendDataSubpacket(ch(), subpacket);
    Bytes apart = pty_.drain(50);
    std::int32_t lead = zBuildBinHeader(ch(), header, ch().link.txBuffer);
    zSendDataSubpacket(ch(), subpacket, lead);
    EXPECT_EQ(pty_.drain(50), apart);
  }
}

// A line that loses the ZDLE before a frame end joins that subpacket, its
// check bytes and the next subpacket into one whose check value matches:
// only the frame end and its check value inside the data show it is two.
TEST_F(ZmodemFrames, TwoSubpacketsRunTogetherByALostZdleHoldAFrameEnd) {
  Bytes wire[2];
  for (int i = 0; i < 2; ++i) {
    Bytes data(1024);
    for (int k = 0; k < 1024; ++k) data[k] = static_cast<std::uint8_t>('a' + (k + i) % 26);
    zSendDataSubpacket(ch(), {data.data(), 1024, kZcrcg});
    wire[i] = pty_.drain(50);
    loadReadAhead(ch(), wire[i]);
    ASSERT_EQ(zReadDataSubpacket(ch()), kGotFrameEnd + kZcrcg) << "a whole 1024-byte subpacket is taken";
  }
  const Bytes frameEnd{0x18, kZcrcg};
  Bytes lost = wire[0];
  auto at = std::find_end(lost.begin(), lost.end(), frameEnd.begin(), frameEnd.end());
  ASSERT_NE(at, lost.end());
  lost.erase(at);
  loadReadAhead(ch(), cat({lost, wire[1]}));
  ASSERT_EQ(zReadDataSubpacket(ch()), kGotFrameEnd + kZcrcg) << "the pair passes its check";
  EXPECT_TRUE(holdsFrameEnd(ch().zmodem.subpacket, ch().link.rxDataLen)) << "but holds a frame end of its own";
  for (const Bytes& one : wire) {
    loadReadAhead(ch(), one);
    ASSERT_EQ(zReadDataSubpacket(ch()), kGotFrameEnd + kZcrcg);
    EXPECT_FALSE(holdsFrameEnd(ch().zmodem.subpacket, ch().link.rxDataLen));
  }
}

TEST_F(ZmodemFrames, SubpacketsRoundTripWithEveryByteValue) {
  Bytes data(600);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const std::uint8_t ends[] = {kZcrce, kZcrcg, kZcrcq, kZcrcw};
  for (int controls = 0; controls < 2; ++controls) {
    for (std::uint8_t end : ends) {
      SCOPED_TRACE(::testing::Message() << "controls " << controls << " end " << char(end));
      ch().zmodem.escapeControls = controls;
      zSendDataSubpacket(ch(), {data.data(), static_cast<std::int32_t>(data.size()), end});
      Bytes wire = pty_.drain(50);
      ASSERT_FALSE(wire.empty());
      EXPECT_EQ(wire.back() == 0x11, end == kZcrcw) << "XON only after ZCRCW";
      loadReadAhead(ch(), wire);
      EXPECT_EQ(zReadDataSubpacket(ch()), kGotFrameEnd + end);
      ASSERT_EQ(ch().link.rxDataLen, static_cast<std::int32_t>(data.size()));
      EXPECT_EQ(Bytes(ch().zmodem.subpacket, ch().zmodem.subpacket + data.size()), data);
    }
  }
}

TEST_F(ZmodemFrames, HeaderPositionIsLittleEndian) {
  sendHexHeaderAt(ch(), kZrpos, 0x12345678);
  loadReadAhead(ch(), pty_.drain(50));
  ASSERT_EQ(zReadHeader(ch()), kZrpos);
  EXPECT_EQ(Bytes(ch().zmodem.zHeader, ch().zmodem.zHeader + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(zHeaderPosition(ch()), 0x12345678u);
}

TEST_F(ZmodemFrames, AbortIsSixteenCancels) {
  zSendAbort(ch());
  EXPECT_EQ(pty_.drain(50), Bytes(16, 0x18));
}

TEST_F(ZmodemFrames, InputWaitingSkipsFlowControlWithoutWaiting) {
  pty_.write(Bytes{0x11, 0x91, 0x13});
  arrived(3);
  std::uint64_t start = platform::nowMs();
  EXPECT_FALSE(zInputWaiting(ch()));
  EXPECT_LT(platform::nowMs() - start, 500u) << "the byte reader's wait is a second";
  pty_.write(Bytes{0x11, '*'});
  arrived(2);
  EXPECT_TRUE(zInputWaiting(ch()));
  EXPECT_EQ(zReadByte(ch()), '*');
}

}  // namespace
}  // namespace quillon
