// The byte-level primitives: published check values and the tables of cases
// the protocols rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <unistd.h>

#include "channel/channel.h"
#include "transfer/link.h"

namespace quillon {
namespace {

Channel& channel0() { return channelTable().channels[0]; }

TEST(Crc16, PublishedCheckValue) {
  EXPECT_EQ(link::crc16(reinterpret_cast<const std::uint8_t*>("123456789"), 9), 0x31C3);
}

// Four bytes at a time must give what one at a time gives, from any
// register and for every length left over after the groups of four.
TEST(Crc16, RunMatchesTheByteStepForEveryLengthAndStart) {
  std::uint8_t data[67];
  for (int i = 0; i < 67; ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 17);
  for (std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0x1D0F}, std::uint16_t{0xFFFF}}) {
    for (int n = 0; n <= 67; ++n) {
      std::uint32_t stepped = start;
      for (int i = 0; i < n; ++i) stepped = link::crc16Step(stepped, data[i]);
      EXPECT_EQ(link::crc16Run(start, data, n), stepped & 0xFFFF) << "start " << start << " length " << n;
    }
  }
}

TEST(ByteSum, ZeroBlockAndSums) {
  std::uint8_t zeros[128] = {};
  EXPECT_EQ(link::byteSum(zeros, 128), 0);
  std::uint8_t ones[128];
  std::memset(ones, 0xFF, sizeof ones);
  EXPECT_EQ(link::byteSum(ones, 128), 128 * 255);
  EXPECT_EQ(link::byteSum(ones, 0), 0);
  EXPECT_EQ(link::byteSum(ones, -5), 0);
}

TEST(FormatDecimal, Table) {
  struct {
    std::int32_t value;
    const char* text;
  } cases[] = {{0, "0"}, {9, "9"}, {10, "10"}, {1234, "1234"}, {2147483647, "2147483647"}};
  for (auto& c : cases) {
    char text[12];
    std::int32_t n = link::formatDecimal(text, c.value);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(n, static_cast<std::int32_t>(std::strlen(c.text)));
  }
}

TEST(InputCount, ClosedPortAnswersZero) {
  Channel& ch = channel0();
  ch.portState.portOpen.store(0);
  EXPECT_EQ(link::inputCount(ch), 0);
}

TEST(FileBlocks, ReadAtTheEndGivesZeroAndLeavesTheBuffer) {
  char path[] = "/tmp/quillon-link-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);

  Channel& ch = channel0();
  ASSERT_TRUE(platform::openForRead(ch.xfer.fileHandle, path));
  EXPECT_EQ(link::readFileBlock(ch, 3, 128, false), 5);
  EXPECT_EQ(std::memcmp(ch.link.txBuffer + 3, "hello", 5), 0);
  std::memset(ch.link.txBuffer, 'z', 16);
  EXPECT_EQ(link::readFileBlock(ch, 3, 128, false), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ch.link.txBuffer), 16), std::string(16, 'z'));
  platform::closeFile(ch.xfer.fileHandle);
  unlink(path);
}

}  // namespace
}  // namespace quillon
