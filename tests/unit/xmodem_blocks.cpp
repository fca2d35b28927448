// The XModem family's wire format: block sealing and checking, YModem
// block 0 built and read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocols/xmodem/blocks.h"

namespace quillon::xmodem {
namespace {

using Bytes = std::vector<std::uint8_t>;

// CRC-16 with polynomial 0x1021, start value 0 and the high bit first, worked one bit at a time.
// The seal test compares against it, so the expected value does not come from the code under test.
// The single byte 0x01 enters as 0x0100, reaches 0x8000 after seven shifts, and the eighth gives
// 0x1021.
std::uint16_t bitwiseCrc(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

TEST(XmodemSettings, EachMemberHasItsBlockStartAndCheck) {
  struct Row {
    std::uint8_t protocol;
    std::int32_t blockSize;
    std::uint8_t start;
    std::int16_t check;
  };
  // Protocol 0 is the one with a single check byte, a sum, and it starts with NAK. The others
  // start with a letter and carry a two-byte CRC.
  for (Row r : {Row{0, 128, kNak, 1}, Row{1, 128, 'C', 2}, Row{2, 1024, 'C', 2}, Row{3, 1024, 'C', 2},
                Row{4, 1024, 'G', 2}}) {
    MemberSettings s = settingsFor(r.protocol);
    EXPECT_EQ(s.blockSize, r.blockSize) << int(r.protocol);
    EXPECT_EQ(s.startChar, r.start) << int(r.protocol);
    EXPECT_EQ(s.checkLength, r.check) << int(r.protocol);
  }
}

struct SealCase {
  const char* name;
  std::int32_t blockSize;
  std::int32_t check;
  // The running block number, which may be above 255; the wire carries its low byte. 300 goes out
  // as 300 - 256 = 44, with complement 255 - 44 = 211.
  std::int32_t number;
  std::uint8_t header;
  std::uint8_t numberByte;
  std::uint8_t complement;
};

TEST(XmodemBlock, SealWritesHeaderNumberComplementAndCheck) {
  for (SealCase c : {SealCase{"first checksum", 128, 1, 1, kSoh, 1, 254},
                     SealCase{"crc", 128, 2, 255, kSoh, 255, 0},
                     SealCase{"wraps past 255", 1024, 2, 256, kStx, 0, 255},
                     SealCase{"big", 1024, 2, 300, kStx, 44, 211}}) {
    // Three bytes of header, the data, then one or two check bytes: 128 bytes with a CRC make 133.
    Bytes block(3 + c.blockSize + c.check);
    // The data must stand from offset 3 before the call, since sealing computes the check value
    // over it in place.
    for (std::int32_t i = 0; i < c.blockSize; ++i) block[3 + i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(sealBlock(block.data(), c.blockSize, c.check, c.number), 3 + c.blockSize + c.check) << c.name;
    EXPECT_EQ(block[0], c.header) << c.name;
    EXPECT_EQ(block[1], c.numberByte) << c.name;
    EXPECT_EQ(block[2], c.complement) << c.name;
    if (c.check == 1) {
      unsigned sum = 0;
      for (std::int32_t i = 0; i < c.blockSize; ++i) sum += block[3 + i];
      EXPECT_EQ(block[3 + c.blockSize], sum & 0xFF) << c.name;
    } else {
      // The CRC covers the data without the three header bytes, and goes out high byte first.
      std::uint16_t crc = bitwiseCrc(block.data() + 3, static_cast<std::size_t>(c.blockSize));
      EXPECT_EQ(block[3 + c.blockSize], crc >> 8) << c.name;
      EXPECT_EQ(block[4 + c.blockSize], crc & 0xFF) << c.name;
    }
    EXPECT_TRUE(blockIsSound(block.data(), c.blockSize, c.check)) << c.name;
  }
}

// A CRC that starts at 0 and has no final XOR stays 0 over zero data. Another start value, such as
// 0xFFFF, would show here.
TEST(XmodemBlock, ZeroBlockHasZeroChecks) {
  Bytes block(133, 0);
  sealBlock(block.data(), 128, 2, 1);
  EXPECT_EQ(block[131], 0);
  EXPECT_EQ(block[132], 0);
  Bytes sum(132, 0);
  sealBlock(sum.data(), 128, 1, 1);
  EXPECT_EQ(sum[131], 0);
}

TEST(XmodemBlock, AnyChangedByteMakesTheBlockUnsound) {
  struct Row {
    const char* name;
    std::int32_t check;
    // Counted from the block's first byte. With 128 data bytes, 1 and 2 are the number and its
    // complement, 3 to 130 the data, and 131 on the check.
    std::size_t offset;
  };
  for (Row r : {Row{"number", 2, 1}, Row{"complement", 2, 2}, Row{"first data", 2, 3}, Row{"last data", 2, 130},
                Row{"crc high", 2, 131}, Row{"crc low", 2, 132}, Row{"checksum data", 1, 50},
                Row{"checksum", 1, 131}}) {
    Bytes block(3 + 128 + r.check);
    for (std::size_t i = 3; i < 131; ++i) block[i] = static_cast<std::uint8_t>(i);
    sealBlock(block.data(), 128, r.check, 9);
    // Flips one bit, so the byte surely differs from what was sealed. In a checksum block, a
    // changed data byte moves the sum by 16, which cannot come out equal modulo 256.
    block[r.offset] ^= 0x10;
    EXPECT_FALSE(blockIsSound(block.data(), 128, r.check)) << r.name;
  }
}

// After the size, the date and the mode in octal, as sb sends them; where
// they do not fit, the size alone; a platform without a mode leaves it out.
TEST(XmodemHeader, BuildsTheDateAndModeWhereTheyFit) {
  struct {
    const char* what;
    std::string name;
    std::int64_t modified;
    std::int32_t mode;
    // The text expected after the name's NUL. For the 110-letter name the full facts would need
    // 110 + 1 + 22 + 1 = 134 bytes, too many for 128, while the size alone needs 116. Without a
    // date the mode is left out too, as it stands after the date.
    std::string facts;
  } cases[] = {
      {"date and mode", "a b.txt", 1000000000, 0100644, "1234 7346545000 100644"},
      {"no mode", "a b.txt", 1000000000, -1, "1234 7346545000"},
      {"no date", "a b.txt", 0, 0100644, "1234"},
      {"too long for 128 bytes with them", std::string(110, 'n'), 1000000000, 0100644, "1234"},
  };
  for (const auto& c : cases) {
    Bytes block(1029);
    ASSERT_TRUE(buildHeaderBlock(block.data(), 128, c.name.c_str(), 1234, c.modified, c.mode)) << c.what;
    std::string expect = c.name + '\0' + c.facts + '\0';
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 3), expect.size()), expect) << c.what;
    EXPECT_EQ(block[3 + expect.size()], kSub) << c.what;
    Header h = parseHeader(block.data() + 3, 128);
    EXPECT_EQ(h.size, 1234) << c.what;
    // Where the size went out alone there is no date to read back, so 0 is expected even if one
    // was given.
    EXPECT_EQ(h.modified, c.facts == "1234" ? 0 : c.modified) << c.what;
  }
}

TEST(XmodemHeader, BuildsNameSizeAndSubPadding) {
  // Large enough for the 1K block built further down: 3 + 1024 + 2.
  Bytes block(1029);
  ASSERT_TRUE(buildHeaderBlock(block.data(), 128, "a b.txt", 1234));
  // The length is given because the text holds NULs: 8 bytes for the name, 5 for the size. The
  // literal is split because "\0" followed by "1234" would be read as the octal escape \012.
  std::string expect("a b.txt\0" "1234\0", 13);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 3), expect.size()), expect);
  for (std::size_t i = 3 + expect.size(); i < 131; ++i) ASSERT_EQ(block[i], kSub) << i;
  EXPECT_EQ(block[0], kSoh);
  EXPECT_EQ(block[1], 0);
  EXPECT_EQ(block[2], 0xFF);
  EXPECT_TRUE(blockIsSound(block.data(), 128, 2));

  ASSERT_TRUE(buildHeaderBlock(block.data(), 1024, "x", 0));
  EXPECT_EQ(block[0], kStx);
  EXPECT_EQ(std::memcmp(block.data() + 3, "x\0" "0\0", 4), 0);

  // Even the size alone does not fit: 120 letters, a NUL and 9 digits are already 130 bytes.
  EXPECT_FALSE(buildHeaderBlock(block.data(), 128, std::string(120, 'n').c_str(), 123456789));
}

TEST(XmodemHeader, EmptyNameEndsTheBatch) {
  // The first data byte decides: NUL there means an empty name.
  Bytes data(128, 0);
  data[1] = '5';  // what else the block holds does not matter
  data[100] = 0x1A;
  EXPECT_TRUE(parseHeader(data.data(), 128).endOfBatch);
  data[0] = 'a';
  EXPECT_FALSE(parseHeader(data.data(), 128).endOfBatch);
}

TEST(XmodemHeader, EndOfBatchIsAllZeroWithZeroCrc) {
  // Filled with 0xAA, so that a byte the builder leaves unset shows in the comparison.
  Bytes block(1029, 0xAA);
  ASSERT_EQ(buildEndOfBatch(block.data()), 133);
  Bytes expect{kSoh, 0x00, 0xFF};
  expect.resize(133, 0);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 133), expect);
  EXPECT_TRUE(parseHeader(block.data() + 3, 128).endOfBatch);
}

struct ParseCase {
  const char* name;
  std::string data;  // padded with NUL to 128
  bool hasName;
  const char* fileName;
  bool hasSize;
  std::int32_t size;
  std::int64_t modified = 0;  // after the size, octal; 0: none, or not to be read
};

TEST(XmodemHeader, ParsesNameSizeAndDate) {
  using namespace std::string_literals;
  const ParseCase cases[] = {
      {"plain", "a.txt\0" "123\0"s, true, "a.txt", true, 123},
      {"space stays in the name", "my file.txt\0" "1234 5 644"s, true, "my file.txt", true, 1234, 5},
      {"date and mode as sb sends them", "a\0" "5 14732554020 100644 0 1 5\0"s, true, "a", true, 5, 014732554020},
      {"date ended by SUB", "a\0" "5 17\x1A\x1A"s, true, "a", true, 5, 017},
      {"date that is no octal number", "a\0" "5 128 100644"s, true, "a", true, 5, 0},
      {"date of 0", "a\0" "5 0 100644"s, true, "a", true, 5, 0},
      {"folders dropped", "dir/sub/x\0" "5"s, true, "x", true, 5},
      {"backslash folders dropped", "C:\\dir\\x\0" "5"s, true, "x", true, 5},
      {"drive dropped", "C:x\0" "5"s, true, "x", true, 5},
      {"size ended by SUB", "a\0" "5\x1A\x1A"s, true, "a", true, 5},
      {"largest size", "a\0" "2147483647"s, true, "a", true, 2147483647},
      {"size past 31 bits", "a\0" "2147483648"s, true, "a", false, 0},
      {"very long number", "a\0" "99999999999999999999"s, true, "a", false, 0},
      {"letters after digits", "a\0" "12x"s, true, "a", false, 0},
      {"no digits", "a\0" " 12"s, true, "a", false, 0},
      {"no size field", "a\0"s, true, "a", false, 0},
      {"no NUL at all", std::string(128, 'n'), false, "", false, 0},
  };
  for (const ParseCase& c : cases) {
    // Built from the string's iterators, which keep the NULs inside the data; a C string would
    // stop at the first.
    Bytes data(c.data.begin(), c.data.end());
    data.resize(128, 0);
    Header h = parseHeader(data.data(), 128);
    // Even a block without a NUL, where no name can be read, is not taken for the end of the
    // batch.
    EXPECT_FALSE(h.endOfBatch) << c.name;
    EXPECT_EQ(h.hasName, c.hasName) << c.name;
    if (h.hasName) {
      EXPECT_EQ(std::string(h.name, h.nameLength), c.fileName) << c.name;
    }
    EXPECT_EQ(h.hasSize, c.hasSize) << c.name;
    if (h.hasSize) {
      EXPECT_EQ(h.size, c.size) << c.name;
    }
    // Checked in every case: where the size cannot be read, the date must be 0 as well.
    EXPECT_EQ(h.modified, c.modified) << c.name;
  }
}

struct TrimCase {
  const char* what;
  int letters;  // data bytes before the 0x1A tail
  int subs;     // 0x1A bytes at the end
  int expected;
};

class TrimSubCount : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimSubCount, CountsTheTail) {
  const TrimCase& c = GetParam();
  // A zero before the data: the count must not look past its start.
  Bytes block(1 + c.letters + c.subs + 1, 0);
  for (int i = 0; i < c.letters; ++i) block[1 + i] = 'a';
  for (int i = 0; i < c.subs; ++i) block[1 + c.letters + i] = kSub;
  // The count starts one byte in, past the zero in front. A block that is all padding comes back
  // whole, 128 and not 0.
  EXPECT_EQ(trimSubCount(block.data() + 1, c.letters + c.subs), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrimSubCount,
                         ::testing::Values(TrimCase{"two letters then padding", 2, 126, 2},
                                           TrimCase{"all padding is kept whole", 0, 128, 128},
                                           TrimCase{"no padding", 128, 0, 128},
                                           TrimCase{"1K block", 1000, 24, 1000},
                                           TrimCase{"empty", 0, 0, 0}));

// A negative count must come back as it is; the array has one byte, so there is nothing to look at
// before it.
TEST(TrimSubCount, NonPositiveCountComesBack) {
  std::uint8_t none[1] = {kSub};
  EXPECT_EQ(trimSubCount(none, -3), -3);
}

// The range starts in the middle of the buffer, so a write on either side would show. Counts of 0
// and -2 must change nothing, and 3 fills offsets 5 to 7.
TEST(PadWithSub, FillsOnlyThePositiveRange) {
  std::uint8_t data[20];
  std::memset(data, 'x', sizeof data);
  padWithSub(data + 5, 0);
  padWithSub(data + 5, -2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 20), std::string(20, 'x'));
  padWithSub(data + 5, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 10), "xxxxx\x1a\x1a\x1axx");
}

}  // namespace
}  // namespace quillon::xmodem
