// Kermit packets on the wire, byte for byte, and the reader's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "platform/thread.h"
#include "protocols/kermit/packets.h"
#include "protocols/routines.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Adds just the MARK and the EOL. The inner text already holds LEN, SEQ, TYPE, data and check, and
// none of them is computed here, so a wrong check or length in a test stays wrong.
Bytes framed(const std::string& inner, std::uint8_t eol = 0x0D) {
  Bytes b(inner.size() + 2);
  b[0] = kermit::kMark;
  std::copy(inner.begin(), inner.end(), b.begin() + 1);
  b.back() = eol;
  return b;
}

Channel& channel(int i = 1) { return channelTable().channels[i]; }

// Reads the channel's copy of the last packet sent, from MARK to EOL, so what went out can be
// compared without a port.
Bytes lastSent(Channel& ch) { return Bytes(ch.kermit.savedPacket, ch.kermit.savedPacket + ch.kermit.savedLen); }

// The data go to the start of packetBuffer, where the encoder and the Send-Init builder leave
// theirs too, and not to offset 4, where received data stand.
void sendPacket(Channel& ch, std::uint8_t type, int seq, const std::string& data) {
  if (!data.empty()) std::memcpy(ch.link.packetBuffer, data.data(), data.size());
  kermit::kermitSendPacket(ch, type, seq, static_cast<std::int32_t>(data.size()));
}

// LEN is data length + 3, sent as value + 32: Hello gives 8, '('. The check folds the sum from LEN
// to the last data character: for "# Y" it is 35 + 32 + 89 = 156, whose top two bits add 2, and
// 158 & 63 = 30 goes out as '>'.
TEST(KermitSend, PacketsAsTheyGoOnTheWire) {
  Channel& ch = channel();
  kermit::kermitSetDefaults(ch);
  struct {
    const char* what;
    std::uint8_t type;
    int seq;
    std::string data;
    Bytes wire;
  } cases[] = {
      {"empty acknowledgement", 'Y', 0, "", framed("# Y>")},
      {"data packet Hello", 'D', 4, "Hello", framed("($DHello&")},
      {"error packet", 'E', 5, "Cancelled", framed(",%ECancelled1")},
  };
  for (auto& c : cases) {
    sendPacket(ch, c.type, c.seq, c.data);
    EXPECT_EQ(lastSent(ch), c.wire) << c.what;
  }
}

TEST(KermitSend, DefaultSendInit) {
  Channel& ch = channel();
  kermit::kermitSetDefaults(ch);
  ch.link.rxDataLen = 0;
  EXPECT_EQ(kermit::kermitBuildSendInit(ch), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ch.link.packetBuffer), 10), "p% @-#&1~ ");
  // Sends the ten fields the builder has just left in packetBuffer, so nothing may write there
  // between the two calls. LEN is 13, '-'.
  kermit::kermitSendPacket(ch, 'S', 0, 10);
  EXPECT_EQ(lastSent(ch), framed("- Sp% @-#&1~ ="));
}

TEST(KermitSend, CancelCarriesTheCurrentSequence) {
  Channel& ch = channel();
  kermit::kermitSetDefaults(ch);
  struct {
    int seq;
    // The sequence number is part of the check: going from 0 to 5 moves it from 12 (',') to 17
    // ('1').
    Bytes wire;
  } cases[] = {{0, framed(", ECancelled,")}, {5, framed(",%ECancelled1")}};
  for (auto& c : cases) {
    ch.kermit.kermitSeq = c.seq;
    kermitSendCancel(ch);
    EXPECT_EQ(lastSent(ch), c.wire) << c.seq;
  }
}

TEST(KermitSend, PeerEolEndsEveryPacket) {
  Channel& ch = channel();
  kermit::kermitSetDefaults(ch);
  // Zero is a valid terminator, which a peer asks for with a space in that field. It must go out
  // as a byte and not be taken for "no terminator".
  ch.kermit.params.eolChar = 0;
  sendPacket(ch, 'Y', 0, "");
  EXPECT_EQ(lastSent(ch), framed("# Y>", 0x00));
}

// Feeds the reader from its read-ahead, as if the bytes had just come in.
void feed(Channel& ch, const Bytes& in) {
  if (!in.empty()) std::memcpy(ch.link.rxChunk, in.data(), in.size());
  // Position and length are both set anew, so what an earlier case left unread is gone and the
  // reader starts at the first byte fed.
  ch.link.rxPos = 0;
  ch.link.rxLen = static_cast<std::int32_t>(in.size());
}

// For a refused input just the type is compared, which the reader sets to 'Q'; seq and data then
// have no meaning.
struct ReceiveCase {
  const char* what;
  Bytes input;
  bool accepted;
  std::uint8_t type;
  int seq;
  std::string data;
};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(KermitReceive, AcceptsAndRefuses) {
  platform::setTimeScale(100);  // the refusals end on a second of silence
  Bytes hello = framed("($DHello&");
  Bytes damaged = hello;
  // Index 5 is the 'e' of Hello, behind MARK, LEN, SEQ, TYPE and 'H'. The length stays right, so
  // the check alone gives the damage away.
  damaged[5] = 'J';
  // A LEN of space, which is 0, announces an extended length in the characters after the type.
  // This reader refuses such packets.
  Bytes extended = framed(" $D\"!+Hello&");
  // A new MARK inside a packet drops what was begun and starts over, so a cut packet does not cost
  // its repeat. LEN must be at least 3, for SEQ, TYPE and check; '"' is 2.
  ReceiveCase cases[] = {
      {"acknowledgement", framed("# Y>"), true, 'Y', 0, ""},
      {"noise and an old EOL before the MARK", join({bytes("\r\nxyz"), hello}), true, 'D', 4, "Hello"},
      {"damaged data", damaged, false, 'Q', 0, ""},
      {"cut short", Bytes(hello.begin(), hello.begin() + 6), false, 'Q', 0, ""},
      {"extended length", extended, false, 'Q', 0, ""},
      {"LEN below 3", framed("\"$D&"), false, 'Q', 0, ""},
      {"a cut packet, then its repeat", join({Bytes(hello.begin(), hello.begin() + 5), hello}), true, 'D', 4,
       "Hello"},
      {"no MARK in 3000 bytes", join({Bytes(2999, 'x'), Bytes{'x'}}), false, 'Q', 0, ""},
  };
  for (auto& c : cases) {
    Channel& ch = channel();
    feed(ch, c.input);
    bool accepted = kermit::kermitReceivePacket(ch);
    EXPECT_EQ(accepted, c.accepted) << c.what;
    EXPECT_EQ(ch.kermit.rxType, c.type) << c.what;
    // After a refusal the other fields need not describe a packet.
    if (!c.accepted) continue;
    EXPECT_EQ(ch.kermit.rxSeq, c.seq) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ch.link.packetBuffer + 4), ch.link.rxDataLen), c.data) << c.what;
    EXPECT_EQ(ch.link.packetBuffer[4 + ch.link.rxDataLen], 0) << c.what;
  }
}

TEST(KermitReceive, NextPacketAfterAnExtendedOne) {
  platform::setTimeScale(100);
  Channel& ch = channel();
  // Both packets are fed at once, so the second read works on what the first left behind. The
  // refusal must not throw the acknowledgement away with the extended packet.
  feed(ch, join({framed(" $D\"!+Hello&"), framed("# Y>")}));
  EXPECT_FALSE(kermit::kermitReceivePacket(ch));
  EXPECT_TRUE(kermit::kermitReceivePacket(ch));
  EXPECT_EQ(ch.kermit.rxType, 'Y');
}

TEST(KermitReceive, SilenceEndsTheReadAfterAboutASecond) {
  platform::setTimeScale(10);
  Channel& ch = channel();
  // Empties the read-ahead, or bytes left by an earlier test would be read and the silence would
  // start later.
  feed(ch, {});
  std::uint64_t start = platform::nowMs();
  EXPECT_FALSE(kermit::kermitReceivePacket(ch));
  std::uint64_t took = platform::nowMs() - start;
  EXPECT_GE(took, 900u);
  EXPECT_LE(took, 5000u);  // loose: a loaded machine stretches the 10-ms polls
}

// The packet reader without I/O, replayed from memory: what it finds in a
// stream must not depend on how the stream arrives.
struct Found {
  kermit::Scan what;
  std::uint8_t type;
  int seq;
  std::string data;
  bool operator==(const Found&) const = default;
};

// Feeds the pieces in order into a read-ahead as the receiver keeps one:
// what a scan leaves stays at the front, the next piece goes behind it.
std::vector<Found> replay(const std::vector<Bytes>& pieces, bool eighthBit = false) {
  std::vector<Found> found;
  Bytes ahead;
  std::uint8_t out[3000];
  for (const Bytes& piece : pieces) {
    ahead.insert(ahead.end(), piece.begin(), piece.end());
    for (;;) {
      // The noise limit of 1 << 20 is far above the length of the streams replayed, so a refusal
      // found here comes from a packet and not from skipped noise.
      kermit::PacketScan s = kermit::scanPacket(ahead.data(), static_cast<std::int32_t>(ahead.size()), 1 << 20,
                                                eighthBit, out);
      EXPECT_GE(s.used, 0);
      EXPECT_LE(s.used, static_cast<std::int32_t>(ahead.size()));
      // Used bytes are removed before needMore is looked at, because a scan may have passed over
      // noise and still ask for more. Kept, that noise would be scanned again with the next piece.
      ahead.erase(ahead.begin(), ahead.begin() + s.used);
      if (s.found == kermit::Scan::needMore) {
        // A receiver that was told to wait for no bytes would repeat the same scan.
        EXPECT_GE(s.awaited, 1);
        break;
      }
      // Type, seq and data stay empty unless a packet was found, so for the other results equality
      // depends on the kind alone.
      Found f{s.found, 0, 0, ""};
      if (s.found == kermit::Scan::packet) {
        f.type = out[3];
        f.seq = out[2];
        // The output holds LEN and SEQ as plain numbers, without the 32 added for the wire. LEN
        // includes SEQ, TYPE and check, so the data are LEN - 3 bytes from offset 4, with a zero
        // behind them.
        f.data.assign(reinterpret_cast<char*>(out + 4), out[1] - 3);
        EXPECT_EQ(out[4 + out[1] - 3], 0);
      }
      found.push_back(f);
    }
  }
  return found;
}

std::vector<Bytes> split(const Bytes& stream, std::mt19937& rng) {
  std::vector<Bytes> pieces;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
    // The last piece is cut to what remains; the pieces joined give the stream again.
    n = std::min(n, stream.size() - at);
    pieces.emplace_back(stream.begin() + at, stream.begin() + at + n);
    at += n;
  }
  return pieces;
}

TEST(KermitScan, FindsTheSamePacketsWholeByteByByteAndInRandomPieces) {
  Bytes hello = framed("($DHello&");
  Bytes damaged = hello;
  damaged[5] = 'J';
  // Noise and the EOLs between packets must not show up in the results. After the extended packet
  // is refused, its remaining characters hold no MARK and pass as noise too.
  Bytes stream = join({bytes("\r\nnoise"), framed("# Y>"), damaged, Bytes(hello.begin(), hello.begin() + 5), hello,
                       framed(" $D\"!+Hello&"), framed("\"$D&"), bytes("xx"), framed(",%ECancelled1")});
  std::vector<Found> expected{
      {kermit::Scan::packet, 'Y', 0, ""},
      {kermit::Scan::bad, 0, 0, ""},      // damaged data
      {kermit::Scan::restart, 0, 0, ""},  // a cut packet, then its repeat
      {kermit::Scan::packet, 'D', 4, "Hello"},
      {kermit::Scan::bad, 0, 0, ""},  // extended length
      {kermit::Scan::bad, 0, 0, ""},  // LEN below 3
      {kermit::Scan::packet, 'E', 5, "Cancelled"},
  };
  EXPECT_EQ(replay({stream}), expected) << "whole";
  std::vector<Bytes> single;
  for (std::uint8_t b : stream) single.push_back({b});
  EXPECT_EQ(replay(single), expected) << "byte by byte";
  // The fixed seed makes a failing split come back on the next run with the same standard library.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) EXPECT_EQ(replay(split(stream, rng)), expected) << "round " << round;
}

TEST(KermitScan, NeedsMoreUntilThePacketIsWholeAndSaysHowMuch) {
  Bytes hello = framed("($DHello&");  // MARK, LEN, SEQ, TYPE, five data, check, EOL
  std::uint8_t out[100];
  struct {
    std::int32_t have;
    std::int32_t awaited;
  } cases[] = {{0, kermit::kShortestPacket}, {1, 4}, {2, 8}, {9, 1}};
  // The whole packet has ten bytes up to its check. With the MARK alone, four more complete the
  // shortest packet possible; once LEN is there the need is exact: two bytes at hand leave eight,
  // nine leave one.
  for (auto& c : cases) {
    kermit::PacketScan s = kermit::scanPacket(hello.data(), c.have, 3000, false, out);
    EXPECT_EQ(s.found, kermit::Scan::needMore) << c.have;
    EXPECT_EQ(s.used, 0) << "the MARK and what follows stay: " << c.have;
    EXPECT_EQ(s.awaited, c.awaited) << c.have;
  }
  kermit::PacketScan s = kermit::scanPacket(hello.data(), 10, 3000, false, out);
  EXPECT_EQ(s.found, kermit::Scan::packet);
  EXPECT_EQ(s.used, 10) << "the EOL after the check is noise before the next MARK";
}

TEST(KermitScan, SkipsNoMoreNoiseThanAllowedAndJudgesHighBytesUnderPrefixing) {
  std::uint8_t out[100];
  Bytes noise(10, 'x');
  Bytes stream = join({noise, framed("# Y>")});
  // Ten bytes of noise against a limit of 4: the scan gives up after four and leaves the other six
  // and the packet for later calls.
  kermit::PacketScan s = kermit::scanPacket(stream.data(), static_cast<std::int32_t>(stream.size()), 4, false, out);
  EXPECT_EQ(s.found, kermit::Scan::bad);
  EXPECT_EQ(s.used, 4);
  // A data packet with a high byte: sound without 8th-bit prefixing, no
  // packet with it.
  Bytes high = framed("$$D\xC1");
  std::int32_t sum = 0;
  // The sum leaves out the MARK at index 0 and the EOL at the end. It is 36 + 36 + 68 + 193 = 333,
  // which folds to 14 and goes in before the EOL as '.'.
  for (std::size_t i = 1; i + 1 < high.size(); ++i) sum += high[i];
  high.insert(high.end() - 1, kermit::tochar(kermit::blockCheck1(sum)));
  EXPECT_EQ(kermit::scanPacket(high.data(), static_cast<std::int32_t>(high.size()), 3000, false, out).found,
            kermit::Scan::packet);
  // The bytes are the same and the check still matches. Under 8th-bit prefixing a sender would
  // write 0xC1 as "&A", so a raw high byte means the packet was damaged on its way.
  EXPECT_EQ(kermit::scanPacket(high.data(), static_cast<std::int32_t>(high.size()), 3000, true, out).found,
            kermit::Scan::bad);
}

}  // namespace
}  // namespace quillon
