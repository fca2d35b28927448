// The data-field encoding and decoding: the prefixing table, fields that
// end inside a prefix, and round trips of every byte value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "platform/file.h"
#include "protocols/kermit/packets.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A literal passed here ends at its first NUL, so the NUL case in the table below gives its input
// as {0x00} instead.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes repeated(int n, std::uint8_t b) { return Bytes(static_cast<std::size_t>(n), b); }

// The tests share this one entry of the channel table, and what one test leaves in it is there for
// the next. agree() and loadFile() therefore set the parameters and the file state again before an
// encoding.
Channel& channel() { return channelTable().channels[1]; }

void agree(Channel& ch, bool repeat, bool eighthBit, std::int32_t maxLen = 80) {
  // The defaults come first: set after the lines below, they would replace the values the case
  // asks for.
  kermit::kermitSetDefaults(ch);
  ch.kermit.params.maxLen = maxLen;
  ch.kermit.params.useRepeat = repeat;
  ch.kermit.params.useBinPrefix = eighthBit;
}

// The file's data stand in fileBuffer; no file is open, so the next refill
// finds its end.
void loadFile(Channel& ch, const Bytes& data) {
  // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
  // The size is not compared with that of fileBuffer, so the data must fit; the largest input here
  // is 2048 bytes.
  if (!data.empty()) std::memcpy(ch.kermit.fileBuffer, data.data(), data.size());
  ch.kermit.fileBufLen = static_cast<std::int32_t>(data.size());
  ch.kermit.fileBufPos = 0;
  // A finished encoding leaves this at 1. Without the reset, loops that run until the end of the
  // file would stop before their first field.
  ch.kermit.atEndOfFile = 0;
}

// Copies the field out, because the next encoding writes into packetBuffer again. encodedLen is
// the length of the latest field and so is read after the call.
Bytes encodeOnce(Channel& ch) {
  EXPECT_TRUE(kermit::kermitEncodeData(ch));
  return Bytes(ch.link.packetBuffer, ch.link.packetBuffer + ch.kermit.encodedLen);
}

// A file's whole content and the one field it must become. The inputs have to stay short enough
// for a single field, since the test encodes once and then expects the end of the file.
struct EncodeCase {
  const char* what;
  bool repeat;
  bool eighthBit;
  Bytes input;
  Bytes field;
};

TEST(KermitEncode, PrefixingTable) {
  // A repeat count goes out as count + 32: five is '%' (37) and 94, the largest, is '~' (126), so
  // one hundred x become groups of 94 and 6 ('&', 38). Three A stay plain, as a group would take
  // three characters too. A control character goes as '#' and its value XOR 64: 0x0D gives 0x4D,
  // 'M'. With all prefixes the order is repeat, 8th bit, control.
  EncodeCase cases[] = {
      {"five A with repeats", true, false, repeated(5, 'A'), bytes("~%A")},
      {"three A with repeats", true, false, repeated(3, 'A'), bytes("AAA")},
      {"one hundred x", true, false, repeated(100, 'x'), bytes("~~x~&x")},
      {"lone tilde with repeats", true, false, bytes("~"), bytes("#~")},
      {"tilde without repeats", false, false, bytes("~"), bytes("~")},
      {"carriage return", false, false, {0x0D}, bytes("#M")},
      {"delete", false, false, {0x7F}, bytes("#?")},
      {"NUL", false, false, {0x00}, bytes("#@")},
      {"the control prefix", false, false, bytes("#"), bytes("##")},
      {"high bit letter, 8th-bit prefix", false, true, {0xC1}, bytes("&A")},
      {"high bit control, 8th-bit prefix", false, true, {0x8D}, bytes("&#M")},
      {"8th-bit prefix itself", false, true, bytes("&"), bytes("#&")},
      {"8th-bit prefix with high bit", false, true, {0xA6}, bytes("&#&")},
      {"ampersand without 8th-bit prefix", false, false, bytes("&"), bytes("&")},
      // Without 8th-bit prefixing the high bit travels with the character.
      {"high bit letter, no 8th-bit prefix", false, false, {0xC1}, {0xC1}},
      {"high bit control, no 8th-bit prefix", false, false, {0x8D}, {'#', 0xCD}},
      {"high bit prefix, no 8th-bit prefix", false, false, {0xA3}, {'#', 0xA3}},
      {"run of four high-bit controls", true, true, repeated(4, 0x81), bytes("~$&#A")},
  };
  for (auto& c : cases) {
    Channel& ch = channel();
    agree(ch, c.repeat, c.eighthBit);
    loadFile(ch, c.input);
    EXPECT_EQ(encodeOnce(ch), c.field) << c.what;
    // packetFileBytes counts bytes taken from the file, not characters in the field: the hundred x
    // count 100, though their field has six characters.
    EXPECT_EQ(ch.kermit.packetFileBytes, static_cast<std::int32_t>(c.input.size())) << c.what;
    EXPECT_EQ(ch.kermit.atEndOfFile, 1) << c.what;
  }
}

// The refill finds the end at once, yet the call succeeds with length 0, so a loop that runs until
// atEndOfFile makes exactly one pass for an empty file.
TEST(KermitEncode, EmptyFileGivesOneEmptyField) {
  Channel& ch = channel();
  agree(ch, true, true);
  loadFile(ch, {});
  EXPECT_TRUE(encodeOnce(ch).empty());
  EXPECT_EQ(ch.kermit.atEndOfFile, 1);
}

// A peer can announce a maximum of 0. The encoder must still take one byte or one repeat group per
// call, or the loop below would not end.
TEST(KermitEncode, SmallMaxLenCarriesOneByteOrOneGroup) {
  Channel& ch = channel();
  agree(ch, true, false, 0);
  loadFile(ch, bytes("ab\rzzzzz"));
  std::vector<Bytes> fields;
  while (!ch.kermit.atEndOfFile) fields.push_back(encodeOnce(ch));
  // The field with the last z is full, so its call does not look for more data. The end is found
  // by the call after it, which gives the empty field.
  std::vector<Bytes> expected{bytes("a"), bytes("b"), bytes("#M"), bytes("~%z"), {}};
  EXPECT_EQ(fields, expected);
}

TEST(KermitEncode, SevenBitLineRefusesHighBitWithoutPrefixing) {
  Channel& ch = channel();
  // A high bit is lost when the line has seven data bits or a parity, so 0xE1 is refused there
  // unless it can go as a prefixed character. Eight bits without parity carry it as it is.
  struct {
    std::uint8_t byteSize, parity;
    bool eighthBit;
    bool refused;
  } cases[] = {{7, 0, false, true}, {8, 2, false, true}, {8, 0, false, false}, {7, 0, true, false}};
  for (auto& c : cases) {
    ch.xfer.line.byteSize = c.byteSize;
    ch.xfer.line.parity = c.parity;
    agree(ch, false, c.eighthBit);
    loadFile(ch, {'a', 0xE1});
    // Calls the encoder directly, because encodeOnce() expects success and would report the
    // refusals as failures.
    EXPECT_EQ(kermit::kermitEncodeData(ch), !c.refused) << int(c.byteSize) << " " << int(c.parity);
  }
  // The channel is shared and agree() does not set the line. Left at seven bits, it would make
  // later tests that send high bytes without prefixing fail.
  ch.xfer.line.byteSize = 8;
  ch.xfer.line.parity = 0;
}

// A file name goes out as a data field: quoted, never compressed; a name
// that needs no prefix goes byte for byte.
TEST(KermitEncode, NamesAsDataFields) {
  // A prefix character is quoted just when its prefixing is agreed, except '#', which is quoted in
  // either case. The two bytes 0xC3 0xA9 lose their high bits to become 'C' and ')', each behind
  // an '&'.
  struct {
    const char* what;
    bool repeat, eighthBit;
    std::string name;
    Bytes field;
  } cases[] = {
      {"a plain name", true, true, "my report.txt", bytes("my report.txt")},
      {"a run is not compressed", true, true, "aaaaa.txt", bytes("aaaaa.txt")},
      {"the control prefix", false, false, "a#b", bytes("a##b")},
      {"the 8th-bit prefix, agreed", false, true, "a&b", bytes("a#&b")},
      {"the 8th-bit prefix, not agreed", false, false, "a&b", bytes("a&b")},
      {"the repeat prefix, agreed", true, false, "a~b", bytes("a#~b")},
      {"the repeat prefix, not agreed", false, false, "a~b", bytes("a~b")},
      {"8-bit bytes, prefixed", false, true, "\xc3\xa9.txt", bytes("&C&).txt")},
      {"8-bit bytes as they are", false, false, "\xc3\xa9.txt", {0xC3, 0xA9, '.', 't', 'x', 't'}},
      {"a control character", false, false, "a\tb", bytes("a#Ib")},
  };
  for (auto& c : cases) {
    Channel& ch = channel();
    agree(ch, c.repeat, c.eighthBit);
    std::uint8_t out[100];
    std::int32_t n = kermit::encodeText(ch.kermit.params, reinterpret_cast<const std::uint8_t*>(c.name.data()),
                                        static_cast<std::int32_t>(c.name.size()), out, sizeof out);
    // Stops the test on -1, since the length is used next as a pointer offset and as the size of
    // the field to decode.
    ASSERT_GE(n, 0) << c.what;
    EXPECT_EQ(Bytes(out, out + n), c.field) << c.what;
    // And back, as a receiver takes it.
    std::uint8_t back[kermit::kLongestSequence];
    // One call must bring back the whole name, as d.full is not looked at here. New names in the
    // table have to fit in kLongestSequence bytes.
    kermit::Decoded d = kermit::decodeField(ch.kermit.params, out, n, back, sizeof back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<std::size_t>(d.bytes)), c.name) << c.what;
  }
}

TEST(KermitEncode, ANameLongerThanItsRoomIsRefusedWhole) {
  Channel& ch = channel();
  agree(ch, false, true);
  const std::string name(30, '#');  // 60 characters encoded
  std::uint8_t out[100];
  auto encode = [&](std::int32_t room) {
    return kermit::encodeText(ch.kermit.params, reinterpret_cast<const std::uint8_t*>(name.data()),
                              static_cast<std::int32_t>(name.size()), out, room);
  };
  EXPECT_EQ(encode(60), 60);
  // One character short of the need gives -1, although 29 of the 30 pairs would fit in 59. A
  // shortened name is not returned as if it were complete.
  EXPECT_EQ(encode(59), -1);
}

// Decodes the fields, one packet each, through an output span of room
// bytes, called again for the rest while it is full.
Bytes decodeFields(Channel& ch, const std::vector<Bytes>& fields, std::int32_t room = 1024) {
  Bytes out;
  Bytes buffer(static_cast<std::size_t>(room));
  for (const Bytes& field : fields) {
    std::int32_t used = 0;
    const std::int32_t length = static_cast<std::int32_t>(field.size());
    // The decoder is handed just the parameters and the rest of the field, so the position is kept
    // here in used. The buffer is reused, and its bytes must be appended before the next call.
    for (;;) {
      kermit::Decoded d = kermit::decodeField(ch.kermit.params, field.data() + used, length - used, buffer.data(), room);
      EXPECT_LE(d.bytes, room);
      out.insert(out.end(), buffer.begin(), buffer.begin() + d.bytes);
      if (!d.full) break;
      EXPECT_GT(d.fieldUsed, 0) << "a full span must have taken something";
      used += d.fieldUsed;
    }
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(KermitDecode, PrefixTable) {
  // Twelve full repeat groups: more than one span of 1024 bytes.
  Bytes groups;
  // A group is three characters and stands for 94 q, so these 36 characters decode to 1128 bytes.
  for (int i = 0; i < 12; ++i) groups = concat({groups, bytes("~~q")});
  // '#' turns just the control range back: '_' (0x5F) becomes 0x1F, but 'a' stays 'a'. A count of
  // space is 0 and yields nothing. A sequence cut off by the end of the field is dropped, and what
  // came before it is kept.
  struct {
    const char* what;
    bool repeat, eighthBit;
    Bytes field;
    Bytes decoded;
  } cases[] = {
      {"prefixed letter outside the control range", false, false, bytes("#a"), bytes("a")},
      {"delete", false, false, bytes("#?"), {0x7F}},
      {"unit separator", false, false, bytes("#_"), {0x1F}},
      {"repeat count zero", true, false, bytes("~ A"), {}},
      {"repeat group", true, false, bytes("~%A"), repeated(5, 'A')},
      {"tilde is plain without repeats", false, false, bytes("~%A"), bytes("~%A")},
      {"8th-bit control", true, true, bytes("&#M"), {0x8D}},
      {"8th-bit prefix as data", false, true, bytes("&#&#&"), {0xA6, '&'}},
      {"high bit carried by the character", false, false, {'#', 0xCD, 0xC1}, {0x8D, 0xC1}},
      {"field ends after a control prefix", false, false, bytes("ab#"), bytes("ab")},
      {"field ends inside a repeat group", true, false, bytes("ab~%"), bytes("ab")},
      {"field ends after the 8th-bit prefix", true, true, bytes("ab&"), bytes("ab")},
      {"long runs crossing a write", true, false, groups, repeated(94 * 12, 'q')},
  };
  for (auto& c : cases) {
    Channel& ch = channel();
    agree(ch, c.repeat, c.eighthBit);
    EXPECT_EQ(decodeFields(ch, {c.field}), c.decoded) << c.what;
    // The smallest span a sequence fits: the same bytes, in more pieces.
    EXPECT_EQ(decodeFields(ch, {c.field}, kermit::kLongestSequence), c.decoded) << c.what;
  }
}

// Every byte value, and a file of control characters only, survive the
// round trip under every agreement, and no field outgrows the peer's limit.
TEST(KermitEncode, RoundTripsWithinTheLimit) {
  Bytes all;
  // 167 is odd, so 256 steps in a row reach each byte value once; i / 256 shifts the order from
  // block to block. The run written next starts at 600 and leaves the first two blocks whole.
  for (int i = 0; i < 2048; ++i) all.push_back(static_cast<std::uint8_t>((i * 167 + i / 256) & 0xFF));
  for (int i = 0; i < 300; ++i) all[600 + i] = 0x7E;  // a long run of the repeat prefix
  Bytes controls;
  // These bytes need two or three characters each under prefixing, so field ends fall beside
  // sequences of unequal length. A sequence split between two fields would be lost in decoding.
  for (int i = 0; i < 1500; ++i) controls.push_back(static_cast<std::uint8_t>(i % 7 == 0 ? 0x80 + i % 32 : i % 32));
  for (const Bytes* data : {&all, &controls}) {
    for (std::int32_t maxLen : {94, 80, 20}) {
      // Bit 0 of flags stands for repeat counts and bit 1 for 8th-bit prefixing, which gives the
      // four agreements.
      for (int flags = 0; flags < 4; ++flags) {
        Channel& ch = channel();
        agree(ch, flags & 1, flags & 2, maxLen);
        loadFile(ch, *data);
        std::vector<Bytes> fields;
        std::int32_t carried = 0;
        while (!ch.kermit.atEndOfFile) {
          fields.push_back(encodeOnce(ch));
          carried += ch.kermit.packetFileBytes;
          // A packet's LEN counts SEQ, TYPE and check besides the data, so a field must stay below
          // the peer's maximum. The bound is 76 characters for 80 and 16 for 20.
          EXPECT_LE(static_cast<std::int32_t>(fields.back().size()), maxLen - 4);
          for (std::uint8_t b : fields.back()) {
            if (flags & 2) {
              EXPECT_LT(b, 0x80);
            }
            // The high bit is masked off because it stays on without 8th-bit prefixing: 0x8D goes
            // as '#' and 0xCD, whose low bits are 0x4D.
            std::uint8_t low = b & 0x7F;
            EXPECT_TRUE(low >= 0x20 && low != 0x7F) << "a control character in a field";
          }
        }
        // The counts of the packets must add up to the file size, which shows a byte skipped or
        // counted twice without relying on the decoder.
        EXPECT_EQ(carried, static_cast<std::int32_t>(data->size()));
        EXPECT_EQ(decodeFields(ch, fields), *data) << "maxLen " << maxLen << " flags " << flags;
      }
    }
  }
}

}  // namespace
}  // namespace quillon
