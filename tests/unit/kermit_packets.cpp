// Kermit packets on the wire, byte for byte, and the reader's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "platform/thread.h"
#include "protocols/kermit/packets.h"
#include "transfer/protocols.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes framed(const std::string& inner, std::uint8_t eol = 0x0D) {
  Bytes b(inner.size() + 2);
  b[0] = kermit::kMark;
  std::copy(inner.begin(), inner.end(), b.begin() + 1);
  b.back() = eol;
  return b;
}

Channel& channel(int i = 1) { return channelTable().channels[i]; }

Bytes lastSent(Channel& ch) { return Bytes(ch.kermit.savedPacket, ch.kermit.savedPacket + ch.kermit.savedLen); }

void sendPacket(Channel& ch, std::uint8_t type, int seq, const std::string& data) {
  if (!data.empty()) std::memcpy(ch.link.packetBuffer, data.data(), data.size());
  kermit::kermitSendPacket(ch, type, seq, static_cast<std::int32_t>(data.size()));
}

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
  kermit::kermitSendPacket(ch, 'S', 0, 10);
  EXPECT_EQ(lastSent(ch), framed("- Sp% @-#&1~ ="));
}

TEST(KermitSend, CancelCarriesTheCurrentSequence) {
  Channel& ch = channel();
  kermit::kermitSetDefaults(ch);
  struct {
    int seq;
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
  ch.kermit.params.eolChar = 0;
  sendPacket(ch, 'Y', 0, "");
  EXPECT_EQ(lastSent(ch), framed("# Y>", 0x00));
}

// Feeds the reader from its read-ahead, as if the bytes had just come in.
void feed(Channel& ch, const Bytes& in) {
  if (!in.empty()) std::memcpy(ch.link.rxChunk, in.data(), in.size());
  ch.link.rxPos = 0;
  ch.link.rxLen = static_cast<std::int32_t>(in.size());
}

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
  damaged[5] = 'J';
  Bytes extended = framed(" $D\"!+Hello&");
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
    if (!c.accepted) continue;
    EXPECT_EQ(ch.kermit.rxSeq, c.seq) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ch.link.packetBuffer + 4), ch.link.rxDataLen), c.data) << c.what;
    EXPECT_EQ(ch.link.packetBuffer[4 + ch.link.rxDataLen], 0) << c.what;
  }
}

TEST(KermitReceive, NextPacketAfterAnExtendedOne) {
  platform::setTimeScale(100);
  Channel& ch = channel();
  feed(ch, join({framed(" $D\"!+Hello&"), framed("# Y>")}));
  EXPECT_FALSE(kermit::kermitReceivePacket(ch));
  EXPECT_TRUE(kermit::kermitReceivePacket(ch));
  EXPECT_EQ(ch.kermit.rxType, 'Y');
}

TEST(KermitReceive, SilenceEndsTheReadAfterAboutASecond) {
  platform::setTimeScale(10);
  Channel& ch = channel();
  feed(ch, {});
  std::uint64_t start = platform::nowMs();
  EXPECT_FALSE(kermit::kermitReceivePacket(ch));
  std::uint64_t took = platform::nowMs() - start;
  EXPECT_GE(took, 900u);
  EXPECT_LE(took, 5000u);  // loose: a loaded machine stretches the 10-ms polls
}

}  // namespace
}  // namespace quillon
