// The ZModem header and subpacket scanners, fed from memory: streams as sz
// and rz put them on the line, with noise, cuts and cancels, replayed whole,
// byte by byte and in seeded random pieces. What they find must not depend
// on how the stream arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "engine/zmodem_peer.h"
#include "protocols/zmodem/frame_scan.h"
#include "unit/zmodem_wire.h"

namespace quillon {
namespace {

using namespace zmodem;
using namespace zwire;
namespace zpeer = test::zpeer;

// As sz sends them: the start string and ZRQINIT; ZFILE (binary, ZCBIN) with
// its information subpacket; ZDATA at 0 with three subpackets; ZEOF at 4.
const Bytes kSzZrqinit = cat({bytesOf("rz\r"), hexHeader("00000000000000")});
const Bytes kSzZfile{'*', kZdle, 'A', 0x04, 0x00, 0x00, 0x00, 0x01, 0x99, 0x27};
const Bytes kSzInfo{'a', 'b', 'c', kZdle, 'k', 0x59, 0xD9, 0x11};
const Bytes kSzZdata{'*', kZdle, 'A', 0x0A, 0x00, 0x00, 0x00, 0x00, 0x46, 0xAE};
const Bytes kSzData{'x', 'y', 'z', kZdle, 'i', 0x9B, 0x32, 'q', kZdle, 'j', 0xF6, 0x84, kZdle, 'h', 0xED, 0xAE};
const Bytes kSzZeof = hexHeader("0b04000000" "260e");

// As a sender that uses 32-bit check values whatever the receiver offered:
// ZFILE and ZDATA with 32-bit headers and subpackets, then a frame with
// 16-bit ones (each header says which), and ZEOF.
const Bytes kWideFile =
    cat({zpeer::bin32Header(kZfile, {0, 0, 0, 1}), zpeer::subpacket32(bytesOf("abc"), 'k'),
         zpeer::bin32Header(kZdata, 0u), zpeer::subpacket32(bytesOf("xy\x18z"), 'i'), zpeer::subpacket32(bytesOf("q"), 'j'),
         zpeer::subpacket32({}, 'h'), zpeer::binHeader(kZdata, 5u), zpeer::subpacket(bytesOf("rs"), 'h'),
         zpeer::hexHeader(kZeof, 7u)});

// One thing the readers found, in the order a receiver reads: a header, and
// after ZFILE or ZDATA subpackets until one ends the frame or fails.
struct Event {
  enum Kind { header, headerBad, headerCancel, subpacket, subpacketBad, subpacketCancel, timeout } kind;
  int code = 0;  // the header's type, or the subpacket's frame end
  Bytes data;    // the header's four bytes, or the subpacket's data
  bool wide = false;  // a header with a 32-bit check value
  bool operator==(const Event&) const = default;
};
void PrintTo(const Event& e, std::ostream* os) {
  static const char* const kNames[] = {"header", "headerBad", "headerCancel", "subpacket", "subpacketBad",
                                       "subpacketCancel", "timeout"};
  *os << kNames[e.kind] << (e.wide ? "32" : "") << "(" << e.code << ", " << e.data.size() << " bytes)";
}

Event H(int type, Bytes data = {0, 0, 0, 0}) { return {Event::header, type, std::move(data)}; }
Event H32(int type, Bytes data = {0, 0, 0, 0}) { return {Event::header, type, std::move(data), true}; }
const Event kBadHeader{Event::headerBad};
const Event kCancel{Event::headerCancel};
Event S(std::uint16_t end, const std::string& data) { return {Event::subpacket, end, bytesOf(data)}; }
const Event kBadSubpacket{Event::subpacketBad};
const Event kSubpacketCancel{Event::subpacketCancel};
const Event kTimedOut{Event::timeout};
std::vector<Event> times(int n, const Event& e) { return std::vector<Event>(static_cast<std::size_t>(n), e); }
std::vector<Event> join(std::initializer_list<std::vector<Event>> parts) {
  std::vector<Event> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A piece of the stream: bytes, or the line silent through one wait for a
// byte.
struct Part {
  Bytes bytes;
  bool silence = false;
};
const Part kSilence{{}, true};
using Stream = std::vector<Part>;

// Replays the pieces as the readers' I/O wrappers would meet them: every
// piece already waiting when the one before is used up, a silence where a
// wait for a byte runs out. Checks on the way what every scan must keep:
// bytes taken within what was given, all of them when more is needed, and
// nothing written past the output's capacity.
class Replay {
 public:
  explicit Replay(std::int32_t capacity) : capacity_(capacity), out_(static_cast<std::size_t>(capacity) + kGuard, kGuardByte) {}

  std::vector<Event> run(const Stream& pieces) {
    for (const Part& p : pieces) {
      ahead_.insert(ahead_.end(), p.bytes.begin(), p.bytes.end());
      scan(p.silence);
    }
    // The line falls silent at the end: whatever is begun is decided.
    for (int i = 0; i < 8 && (!header_.idle() || inSubpacket_); ++i) scan(true);
    EXPECT_TRUE(header_.idle() && !inSubpacket_) << "still undecided after the line fell silent";
    for (std::size_t i = 0; i < kGuard; ++i) EXPECT_EQ(out_[capacity_ + i], kGuardByte) << "written past the output";
    return events_;
  }

 private:
  static constexpr std::size_t kGuard = 16;
  static constexpr std::uint8_t kGuardByte = 0xA5;

  std::int32_t take(std::int32_t used, std::int32_t given, bool needMore) {
    EXPECT_GE(used, 0);
    EXPECT_LE(used, given);
    if (needMore) {
      EXPECT_EQ(used, given) << "more needed, yet bytes left";
    }
    ahead_.erase(ahead_.begin(), ahead_.begin() + used);
    return used;
  }

  void scan(bool silent) {
    for (;;) {
      const std::int32_t n = static_cast<std::int32_t>(ahead_.size());
      if (inSubpacket_) {
        if (n == 0) {
          if (!silent) return;
          events_.push_back(kTimedOut);
          endSubpacket(false);
          silent = false;
          continue;
        }
        std::fill(out_.begin() + sub_.length, out_.end(), kGuardByte);
        SubpacketScan r = scanSubpacket(sub_, ahead_.data(), n, out_.data(), capacity_);
        take(r.used, n, r.found == SubpacketFound::needMore);
        if (sub_.cancelRun != 0) header_.cancelRun = sub_.cancelRun;
        if (r.found == SubpacketFound::needMore) continue;
        bool frameGoesOn = false;
        if (r.found == SubpacketFound::end) {
          events_.push_back({Event::subpacket, sub_.frameEnd, Bytes(out_.begin(), out_.begin() + sub_.length)});
          frameGoesOn = sub_.frameEnd == kZcrcg || sub_.frameEnd == kZcrcq;
        } else {
          events_.push_back(r.found == SubpacketFound::cancel ? kSubpacketCancel : kBadSubpacket);
        }
        endSubpacket(frameGoesOn);
        continue;
      }
      // A silence is one wait that ran out: it comes after the bytes at hand.
      const bool token = silent && n == 0;
      if (token) silent = false;
      HeaderScan r = scanHeader(header_, ahead_.data(), n, token);
      take(r.used, n, r.found == HeaderFound::needMore);
      switch (r.found) {
        case HeaderFound::needMore:
          if (!silent) return;
          continue;
        case HeaderFound::header:
          events_.push_back({Event::header, header_.type, Bytes(header_.data, header_.data + 4), header_.crc32});
          inSubpacket_ = header_.type == kZfile || header_.type == kZdata;
          sub_ = {.crc32 = header_.crc32};
          continue;
        case HeaderFound::bad:
          events_.push_back(kBadHeader);
          continue;
        case HeaderFound::cancel:
          events_.push_back(kCancel);
          continue;
      }
    }
  }

  // The frame's next subpacket has the same kind of check value.
  void endSubpacket(bool frameGoesOn) {
    sub_ = {.crc32 = sub_.crc32};
    inSubpacket_ = frameGoesOn;
  }

  std::int32_t capacity_;
  Bytes out_;
  Bytes ahead_;
  HeaderScanner header_;
  SubpacketScanner sub_;
  bool inSubpacket_ = false;
  std::vector<Event> events_;
};

std::vector<Event> replay(const Stream& pieces, std::int32_t capacity = kZmodemMaxSubpacket) {
  return Replay(capacity).run(pieces);
}

// The stream with its byte parts cut into pieces of 1..maxPiece bytes
// (maxPiece 0: whole); silences stay where they stand.
Stream split(const Stream& stream, std::size_t maxPiece, std::mt19937* rng) {
  Stream out;
  for (const Part& p : stream) {
    if (p.silence || maxPiece == 0) {
      out.push_back(p);
      continue;
    }
    for (std::size_t at = 0; at < p.bytes.size();) {
      std::size_t n = rng ? std::uniform_int_distribution<std::size_t>(1, maxPiece)(*rng) : maxPiece;
      n = std::min(n, p.bytes.size() - at);
      out.push_back({Bytes(p.bytes.begin() + static_cast<long>(at), p.bytes.begin() + static_cast<long>(at + n))});
      at += n;
    }
  }
  return out;
}

// The events of the stream, checked to be the same whole, byte by byte and
// in 40 seeded random splits.
std::vector<Event> replayEverySplit(const Stream& stream, std::int32_t capacity = kZmodemMaxSubpacket) {
  std::vector<Event> whole = replay(split(stream, 0, nullptr), capacity);
  EXPECT_EQ(replay(split(stream, 1, nullptr), capacity), whole) << "byte by byte";
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    EXPECT_EQ(replay(split(stream, 1 + round % 24, &rng), capacity), whole) << "random round " << round;
  }
  return whole;
}

struct StreamCase {
  const char* name;
  Stream stream;
  std::vector<Event> expected;
};

const std::vector<StreamCase>& streamCases() {
  const Bytes cutZrpos = cat({kHexLead, bytesOf("0900")});
  static const std::vector<StreamCase> cases = {
      {"SzOpening", {{kSzZrqinit}}, {H(kZrqinit)}},
      {"RzDoubledZrinitThenZrpos", {{cat({kRzZrinit, kRzZrinit, kRzZrpos})}},
       {H(kZrinit, {0, 0, 0, 0x23}), H(kZrinit, {0, 0, 0, 0x23}), H(kZrpos)}},
      {"SzFileWithItsData",
       {{cat({kSzZfile, kSzInfo, kSzZdata, kSzData, kSzZeof})}},
       {H(kZfile, {0, 0, 0, 1}), S(kZcrcw, "abc"), H(kZdata), S(kZcrcg, "xyz"), S(kZcrcq, "q"), S(kZcrce, ""),
        H(kZeof, {4, 0, 0, 0})}},
      {"BinaryHeaderWithEscapedPosition",
       {{Bytes{'*', kZdle, 'A', 0x0A, kZdle, 0x58, kZdle, 0x58, kZdle, 0x58, kZdle, 0x58, 0x2B, 0xEB}}},
       {H(kZdata, {0x18, 0x18, 0x18, 0x18}), kTimedOut}},
      {"FlowControlInsideAHexHeader",
       {{cat({kHexLead, bytesOf("01000"), Bytes{0x11}, bytesOf("80047" "3b"), Bytes{0x93}, bytesOf("d3"),
              kHexEnd})}},
       {H(kZrinit, {0x00, 0x08, 0x00, 0x47})}},
      // Two ZDLE after the first are swallowed, a rub-out is 'l' or 'm', and
      // flow control is dropped also inside an escape and the check value.
      {"EscapesInASubpacket",
       {{cat({kSzZdata, Bytes{kZdle, 'l', kZdle, 'm', kZdle, kZdle, 'A', kZdle, kZdle, kZdle, 'A', kZdle, 0x58, kZdle,
                              0xD1, 0x11, 'A', 0x93, kZdle, 0x11, 'i', 0x31, 0x13, 0x51},
              kSzData})}},
       {H(kZdata), S(kZcrcg, "\x7F\xFF\x01\x01\x18\x91" "A"), S(kZcrcg, "xyz"), S(kZcrcq, "q"), S(kZcrce, "")}},
      {"NoiseBeforeAHeader", {{cat({bytesOf("x\x05q"), kRzZrpos})}}, join({times(3, kBadHeader), {H(kZrpos)}})},
      {"FourCansBeforeAHeaderAreNoCancel", {{cat({Bytes(4, kZdle), kRzZrpos})}}, {kBadHeader, H(kZrpos)}},
      {"FiveCansAreThePeersCancel", {{Bytes(5, kZdle)}}, {kCancel}},
      {"CansCountedAcrossCalls", {{Bytes(3, kZdle)}, kSilence, {Bytes(2, kZdle)}}, {kBadHeader, kCancel}},
      {"LrzszCancel", {{cat({Bytes(10, kZdle), Bytes(10, 0x08)})}}, join({{kCancel, kCancel}, times(10, kBadHeader)})},
      {"CansBrokenOffStartAfresh", {{cat({Bytes(3, kZdle), bytesOf("x"), Bytes(3, kZdle), kRzZrpos})}},
       {kBadHeader, kBadHeader, kBadHeader, H(kZrpos)}},
      {"SilenceWithoutAHeaderForgetsTheCans", {{Bytes(3, kZdle)}, kSilence, kSilence, {Bytes(2, kZdle)}},
       {kBadHeader, kBadHeader, kBadHeader}},
      {"WrongHeaderCheckValue", {{hexHeader("0900000000" "a87d")}}, times(3, kBadHeader)},
      {"UppercaseDigitsBreakTheHeaderOff", {{hexHeader("0100080047" "3BD3")}}, times(6, kBadHeader)},
      {"ThirtyTwoBitFramesThenSixteenBitOnes",
       {{kWideFile}},
       {H32(kZfile, {0, 0, 0, 1}), S(kZcrcw, "abc"), H32(kZdata), S(kZcrcg, "xy\x18z"), S(kZcrcq, "q"), S(kZcrce, ""),
        H(kZdata, {5, 0, 0, 0}), S(kZcrce, "rs"), H(kZeof, {7, 0, 0, 0})}},
      // Its check value (1 2 3 4) does not match: one bad header, taken whole.
      {"ThirtyTwoBitHeaderWithAWrongCheckValue", {{Bytes{'*', kZdle, 'C', 0x0A, 0, 0, 0, 0, 1, 2, 3, 4}}},
       {kBadHeader}},
      {"ThirtyTwoBitSubpacketWithAWrongCheckValue",
       {{cat({zpeer::bin32Header(kZdata, 0u), zpeer::subpacket32(bytesOf("abc"), 'i', true), kRzZrpos})}},
       {H32(kZdata), kBadSubpacket, H(kZrpos)}},
      // A 16-bit check value where the header asked for 32 bits is damage:
      // the two bytes after it are taken as the rest of the check value.
      {"SixteenBitSubpacketInAThirtyTwoBitFrame",
       {{cat({zpeer::bin32Header(kZdata, 0u), zpeer::subpacket(bytesOf("abc"), 'h'), bytesOf("zz"), kRzZrpos})}},
       {H32(kZdata), kBadSubpacket, H(kZrpos)}},
      {"CancelInsideAThirtyTwoBitHeader", {{Bytes{'*', kZdle, 'C', kZdle, kZdle, kZdle, kZdle, kZdle}}},
       {kBadHeader, kCancel}},
      {"CancelInsideABinaryHeader", {{Bytes{'*', kZdle, 'A', 0x0A, kZdle, kZdle, kZdle, kZdle, kZdle}}},
       {kBadHeader, kCancel}},
      {"HeaderCutBySilence", {{cutZrpos}, kSilence, {kRzZrpos}}, {kBadHeader, H(kZrpos)}},
      {"HexHeaderCompleteWithoutItsLineEnds", {{cutZrpos}, {bytesOf("000000a87c")}, kSilence, {kRzZrinit}},
       {H(kZrpos), H(kZrinit, {0, 0, 0, 0x23})}},
      // After the 'r' of "rz\r" two bytes are passed over, each also when
      // the line is silent in its place; then a '*' must come.
      {"StartStringAcrossSilences", {{bytesOf("r")}, kSilence, kSilence, {cat({kHexLead, bytesOf("00000000000000")})}},
       {H(kZrqinit)}},
      {"StartStringWithoutAHeader", {{bytesOf("r")}, kSilence, kSilence, kSilence}, {kBadHeader}},
      {"SubpacketCutBySilence", {{cat({kSzZdata, bytesOf("xy")})}, kSilence, {kRzZrpos}},
       {H(kZdata), kTimedOut, H(kZrpos)}},
      {"SubpacketCutInsideItsCheckValue", {{cat({kSzZdata, Bytes{kZdle, 'h', 0xED}})}, kSilence},
       {H(kZdata), kTimedOut}},
      {"WrongSubpacketCheckValue", {{cat({kSzZdata, Bytes{'a', 'b', kZdle, 'h', 0, 0}, kRzZrpos})}},
       {H(kZdata), kBadSubpacket, H(kZrpos)}},
      {"EscapeNoSenderMakes", {{cat({kSzZdata, Bytes{'a', kZdle, 0x21}, kRzZrpos})}},
       {H(kZdata), kBadSubpacket, H(kZrpos)}},
      {"CancelInsideASubpacket", {{cat({kSzZdata, bytesOf("data"), Bytes(5, kZdle)})}},
       {H(kZdata), kSubpacketCancel, kCancel}},
      {"CancelInsideASubpacketThenAHeader", {{cat({kSzZdata, bytesOf("data"), Bytes(4, kZdle), kRzZrpos})}},
       {H(kZdata), kSubpacketCancel, H(kZrpos)}},
      {"CancelInPlaceOfTheCheckValue", {{cat({kSzZdata, Bytes{kZdle, 'h'}, Bytes(5, kZdle)})}},
       {H(kZdata), kBadSubpacket, kCancel}},
  };
  return cases;
}

TEST(ZmodemScan, StreamsGiveTheSameFramesHoweverTheyArrive) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replayEverySplit(c.stream), c.expected);
  }
}

// The sender takes rz's first ZRINIT while the read has brought only part of
// the second; the offer's purge drops the rest of it, and rz's ZRPOS comes
// next. Wherever the cut falls, the ZRPOS must be found: nothing of a cut
// header may swallow the lead-in of the header after it.
TEST(ZmodemScan, ZrposAfterAZrinitCutShortByThePurgeIsFound) {
  for (std::size_t kept = 0; kept <= kRzZrinit.size(); ++kept) {
    SCOPED_TRACE(::testing::Message() << kept << " bytes of the second ZRINIT kept");
    Bytes cut(kRzZrinit.begin(), kRzZrinit.begin() + static_cast<long>(kept));
    std::vector<int> headers;
    for (const Event& e : replayEverySplit({{cat({kRzZrinit, cut, kRzZrpos})}})) {
      if (e.kind == Event::header) headers.push_back(e.code);
    }
    // Its hex digits and check value whole, the second ZRINIT reads too.
    bool secondWhole = kept >= kRzZrinit.size() - 3;
    EXPECT_EQ(headers, secondWhole ? (std::vector<int>{kZrinit, kZrinit, kZrpos})
                                   : (std::vector<int>{kZrinit, kZrpos}));
  }
}

// After a hex header only its CR and LF (either with the high bit; XON is
// dropped anyway) are taken: the bytes after them belong to what follows.
TEST(ZmodemScan, OnlyLineEndsAreTakenAfterAHexHeader) {
  const Bytes zrpos = cat({kHexLead, bytesOf("0900000000" "a87c")});
  const struct {
    Bytes end;
    std::int32_t taken;  // of them
  } cases[] = {{{0x0D, 0x0A}, 2}, {{0x8D, 0x8A}, 2}, {{0x0D, 0x8A, 0x11}, 2}, {{0x11, 0x0D, 0x0A}, 3}, {{0x0D}, 1},
               {{}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.end.size() << " bytes after the check value");
    Bytes stream = cat({zrpos, c.end, bytesOf("xy")});
    HeaderScanner s;
    HeaderScan r = scanHeader(s, stream.data(), static_cast<std::int32_t>(stream.size()));
    EXPECT_EQ(r.found, HeaderFound::header);
    EXPECT_EQ(s.type, kZrpos);
    EXPECT_EQ(r.used, static_cast<std::int32_t>(zrpos.size()) + c.taken);
  }
}

// Only a run of CAN asks to be ended by what is already waiting; everything
// else begun waits for its next byte.
TEST(ZmodemScan, OnlyARunOfCansGoesWithoutAWait) {
  struct {
    const char* name;
    Bytes bytes;
    bool wait;
  } cases[] = {
      {"nothing", {}, true},           {"three CAN", Bytes(3, kZdle), false},
      {"lead-in", bytesOf("**"), true}, {"hex digits", cat({kHexLead, bytesOf("09")}), true},
      {"line end", cat({kHexLead, bytesOf("0900000000" "a87c"), Bytes{0x0D}}), true},
  };
  for (auto& c : cases) {
    HeaderScanner s;
    HeaderScan r = scanHeader(s, c.bytes.data(), static_cast<std::int32_t>(c.bytes.size()));
    EXPECT_EQ(r.found, HeaderFound::needMore) << c.name;
    EXPECT_EQ(r.wait, c.wait) << c.name;
  }
}

// A subpacket that just fits the output is sound, with either check value;
// one byte more is damage, and nothing is written past the output. The
// receiver's output holds the 8 KiB some senders put in a subpacket.
TEST(ZmodemScan, SubpacketLongerThanTheOutputIsDamaged) {
  struct {
    std::int32_t capacity;
    bool wide;
  } cases[] = {{8, false}, {8, true}, {kZmodemMaxSubpacket, false}, {kZmodemMaxSubpacket, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << (c.wide ? ", CRC-32" : ", CRC-16"));
    const Bytes fits(static_cast<std::size_t>(c.capacity), 'z');
    const Bytes zdata = c.wide ? zpeer::bin32Header(kZdata, 0u) : kSzZdata;
    auto sub = [&](const Bytes& data) { return c.wide ? zpeer::subpacket32(data, 'h') : zpeer::subpacket(data, 'h'); };
    std::vector<Event> events = replayEverySplit({{cat({zdata, sub(fits)})}}, c.capacity);
    EXPECT_EQ(events, (std::vector<Event>{{Event::header, kZdata, {0, 0, 0, 0}, c.wide}, {Event::subpacket, kZcrce, fits}}));
    const Bytes over = sub(cat({fits, Bytes{'z'}}));
    events = replayEverySplit({{cat({zdata, over})}}, c.capacity);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], kBadSubpacket);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kZmodemMaxSubpacket) + 16, 0x5A);
    SubpacketScanner s{.crc32 = c.wide};
    SubpacketScan r = scanSubpacket(s, over.data(), static_cast<std::int32_t>(over.size()), out.data(), c.capacity);
    EXPECT_EQ(r.found, SubpacketFound::bad);
    EXPECT_EQ(r.used, c.capacity + 1) << "the first byte too many is taken, no more";
    EXPECT_EQ(s.length, c.capacity);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[c.capacity + i], 0x5A);
  }
}

}  // namespace
}  // namespace quillon
