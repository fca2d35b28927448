// The Send-Init exchange: what a peer's fields turn into, what this side
// answers, and the names taken from and put into file headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/channel.h"
#include "protocols/kermit/engine.h"
#include "protocols/kermit/packets.h"

namespace quillon {
namespace {

// Puts the data where the receiver leaves them, behind four bytes of packet header, with a zero
// after the last one. Whatever lies beyond that zero stays as it was, so a parser has to go by
// rxDataLen.
void receiveData(Channel& ch, const std::string& data) {
  std::memcpy(ch.link.packetBuffer + 4, data.data(), data.size());
  ch.link.rxDataLen = static_cast<std::int32_t>(data.size());
  ch.link.packetBuffer[4 + data.size()] = 0;
}

// The builder writes its fields from the start of packetBuffer, over the peer's packet, so parsing
// must be done before this is called. An acknowledgement carries no more fields than the peer
// sent: ten built for a peer that sent "J*" are cut to two.
std::string answer(Channel& ch) {
  std::int32_t n = kermit::kermitBuildSendInit(ch);
  std::int32_t fields = ch.link.rxDataLen < n ? ch.link.rxDataLen : n;
  return std::string(reinterpret_cast<char*>(ch.link.packetBuffer), static_cast<std::size_t>(fields));
}

// A peer's fields, the parameters they must lead to and the answer. A refused prefix shows in the
// answer as a space in its place.
struct InitCase {
  const char* what;
  std::string peer;
  std::int32_t maxLen;
  std::uint8_t eol;
  bool eighthBit;
  bool repeat;
  std::string answer;  // this side's acknowledgement on channel 1
};

TEST(KermitNegotiate, PeerSendInits) {
  // Numbers travel as value + 32: '~' is 94, 'p' is 80, 'J' is 42, and a space is 0. For the
  // 8th-bit prefix, 'Y' and '&' lead to '&', and the other characters tried lead to a refusal. For
  // repeats, '~' and the grave accent are accepted and sent back. A field that is absent counts as
  // a refusal of its prefix.
  InitCase cases[] = {
      {"our own defaults", "p% @-#&1~ ", 80, 13, true, true, "p% @-#&1~ "},
      {"QBIN Y", "~% @-#Y1~ ", 94, 13, true, true, "~% @-#&1~ "},
      {"QBIN N", "~% @-#N1~ ", 94, 13, false, true, "~% @-# 1~ "},
      {"QBIN space", "~% @-# 1~ ", 94, 13, false, true, "~% @-# 1~ "},
      {"QBIN other character", "~% @-#%1~ ", 94, 13, false, true, "~% @-# 1~ "},
      {"REPT space", "~% @-#Y1  ", 94, 13, true, false, "~% @-#&1  "},
      {"REPT N", "~% @-#Y1N ", 94, 13, true, false, "~% @-#&1  "},
      {"REPT grave accent", "~% @-#Y1` ", 94, 13, true, true, "~% @-#&1` "},
      {"nine fields", "~% @-#Y1~", 94, 13, true, true, "~% @-#&1~"},
      {"eight fields: no repeats", "~% @-#Y1", 94, 13, true, false, "~% @-#&1"},
      {"six fields: no 8th-bit prefix", "~% @-#", 94, 13, false, false, "~% @-#"},
      {"two fields keep the other defaults", "J*", 42, 13, false, false, "J*"},
      {"nothing at all", "", 80, 13, false, false, ""},
      {"MAXL space", " % @-#Y1~ ", 0, 13, true, true, " % @-#&1~ "},
      {"MAXL beyond a normal packet", "\xff% @-#Y1~ ", 94, 13, true, true, "~% @-#&1~ "},
      {"EOL space", "~% @ #Y1~ ", 94, 0, true, true, "~% @ #&1~ "},
      {"thirteen fields", "~% @-#Y1~ 1!!", 94, 13, true, true, "~% @-#&1~  *j"},
      {"sixteen fields answered with ten", "~% @-#Y1~*!K(K+", 94, 13, true, true, "~% @-#&1~ "},
  };
  for (auto& c : cases) {
    Channel& ch = channelTable().channels[1];
    kermit::kermitSetDefaults(ch);
    receiveData(ch, c.peer);
    kermit::kermitParseSendInit(ch);
    kermit::kermitNegotiate(ch);
    const KermitParams& p = ch.kermit.params;
    EXPECT_EQ(p.maxLen, c.maxLen) << c.what;
    EXPECT_EQ(p.eolChar, c.eol) << c.what;
    EXPECT_EQ(p.useBinPrefix != 0, c.eighthBit) << c.what;
    // When prefixing is refused, binPrefix has to become a space as well, since that is what the
    // answer carries in this field.
    EXPECT_EQ(p.binPrefix, c.eighthBit ? '&' : ' ') << c.what;
    EXPECT_EQ(p.useRepeat != 0, c.repeat) << c.what;
    EXPECT_EQ(answer(ch), c.answer) << c.what;
  }
}

TEST(KermitNegotiate, MissingFieldsKeepTheirDefaults) {
  Channel& ch = channelTable().channels[1];
  kermit::kermitSetDefaults(ch);
  // A parser that ran past the one field received would read 'z' as the pad count, which is 122 -
  // 32 = 90 instead of 0.
  std::memset(ch.link.packetBuffer, 'z', 40);  // stale bytes of an earlier packet
  receiveData(ch, "J");
  kermit::kermitParseSendInit(ch);
  const KermitParams& p = ch.kermit.params;
  EXPECT_EQ(p.maxLen, 42);
  EXPECT_EQ(p.timeout, 5);
  EXPECT_EQ(p.padCount, 0);
  EXPECT_EQ(p.padChar, 0);
  EXPECT_EQ(p.eolChar, 13);
  EXPECT_EQ(p.ctlPrefix, '#');
}

TEST(KermitNegotiate, PadsAndPrefixAreTakenFromThePeer) {
  Channel& ch = channelTable().channels[1];
  kermit::kermitSetDefaults(ch);
  // '(' is 8, '"' is 2 and '/' is 15 after taking off 32. The pad character is coded like a
  // control character instead, 'J' (0x4A) XOR 64 giving 0x0A, and the control prefix stands for
  // itself.
  receiveData(ch, "~(\"J/!Y1~ ");
  kermit::kermitParseSendInit(ch);
  const KermitParams& p = ch.kermit.params;
  EXPECT_EQ(p.timeout, 8);
  EXPECT_EQ(p.padCount, 2);
  EXPECT_EQ(p.padChar, 0x0A);
  EXPECT_EQ(p.eolChar, 15);
  EXPECT_EQ(p.ctlPrefix, '!');
}

TEST(KermitNegotiate, ChannelZeroAnnouncesTheShortLongPacketMaximum) {
  for (int channel : {0, 1, 7}) {
    Channel& ch = channelTable().channels[channel];
    kermit::kermitSetDefaults(ch);
    receiveData(ch, "~% @-#Y1~ 1!!");
    kermit::kermitParseSendInit(ch);
    kermit::kermitNegotiate(ch);
    // The last two characters are the long-packet maximum, first * 95 + second: "*j" is 10 * 95 +
    // 74 = 1024, and " p" is 0 * 95 + 80 = 80.
    EXPECT_EQ(answer(ch), channel == 0 ? "~% @-#&1~   p" : "~% @-#&1~  *j") << channel;
  }
}

TEST(KermitFileName, FromTheFileHeader) {
  // The field is a name, a NUL and a size in digits. The literals are split after \0 because
  // digits right behind it would be read as part of the octal escape. Separators and the colon are
  // taken out of the name and the rest is joined, so "C:\dir\a b.txt" gives "Cdira b.txt". In the
  // size, "12x3 45" gives 123: the x is skipped and the space ends it. A size too large for 32
  // bits stops at 0x7FFFFFFF.
  struct {
    const char* what;
    std::string field;
    bool fits;
    std::string name;
    std::int32_t size;
    bool eighthBit = false;  // 8th-bit prefixing and repeat counts agreed
  } cases[] = {
      {"name and size", std::string("name.txt\0" "1234\0", 14), true, "name.txt", 1234},
      {"drive and folders dropped", "C:\\dir\\a b.txt", true, "Cdira b.txt", 0},
      {"parent folder dropped", "../up.txt", true, "..up.txt", 0},
      {"size ends at a space", std::string("a\0" "12x3 45", 9), true, "a", 123},
      {"empty name", std::string("\0" "5", 2), true, "", 5},
      {"99 characters", std::string(99, 'n'), true, std::string(99, 'n'), 0},
      {"100 characters", std::string(100, 'n'), false, std::string(99, 'n'), 0},
      {"size beyond 32 bits", std::string("a\0" "99999999999", 13), true, "a", 0x7FFFFFFF},
      // The field is decoded like a data field.
      {"prefixed characters", "my file ##1 #& #~.txt", true, "my file #1 & ~.txt", 0},
      {"8-bit bytes as they came", "my file \xc3\xa9.txt", true, "my file \xc3\xa9.txt", 0},
      {"8-bit prefixed bytes", "my file &C&) #&1 ##2 #~3.txt", true, "my file \xc3\xa9 &1 #2 ~3.txt", 0, true},
      {"a repeat count", "~%n.txt", true, "nnnnn.txt", 0, true},
      {"a prefixed separator is dropped too", "a##b#/c", true, "a#bc", 0},
      {"repeats beyond 99 characters", "~~n~~n", false, std::string(99, 'n'), 0, true},
      {"repeats beyond what is decoded at all", [] {
         // Twelve groups of 94 come to 1128 characters, and the result must still be the first 99
         // with a refusal.
         std::string field;
         for (int i = 0; i < 12; ++i) field += "~~n";
         return field;
       }(), false, std::string(99, 'n'), 0, true},
  };
  for (auto& c : cases) {
    Channel& ch = channelTable().channels[1];
    kermit::kermitSetDefaults(ch);
    // Set after the defaults, which would switch them off again. The one flag of the case stands
    // for both agreements.
    ch.kermit.params.useBinPrefix = c.eighthBit;
    ch.kermit.params.useRepeat = c.eighthBit;
    receiveData(ch, c.field);
    // A name that does not fit returns false, but its first 99 characters and the size are stored
    // all the same, so the checks below hold for refused names too.
    EXPECT_EQ(kermit::kermitParseFileName(ch), c.fits) << c.what;
    EXPECT_EQ(std::string(ch.kermit.rxFileName), c.name) << c.what;
    EXPECT_EQ(ch.progress.currentFileSize.load(), c.size) << c.what;
    // Room for 99 characters and the closing zero, the longest name that is kept.
    char shown[100];
    ch.progress.currentFileName.copyOut(shown);
    EXPECT_EQ(std::string(shown), c.name) << c.what;
  }
}

}  // namespace
}  // namespace quillon
