// The link primitives: the tables of cases the protocols rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <unistd.h>

#include "channel/channel.h"
#include "transfer/link.h"

namespace quillon {
namespace {

// Checks the link layer's number formatting, waiting-input count and file block reads. The last
// two work on channel 0 of the shared channel table, so what one test leaves there is still there
// for the next.
Channel& channel0() { return channelTable().channels[0]; }

TEST(FormatDecimal, Table) {
  struct {
    std::int32_t value;
    const char* text;
  } cases[] = {{0, "0"}, {9, "9"}, {10, "10"}, {1234, "1234"}, {2147483647, "2147483647"}};
  for (auto& c : cases) {
    // Room for the longest 32-bit value: a sign, ten digits and the NUL.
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
  // Asks for 128 bytes of a 5-byte file: the answer is the count read, and the data lands from
  // offset 3.
  EXPECT_EQ(link::readFileBlock(ch, ch.link.txBuffer, 3, 128), 5);
  EXPECT_EQ(std::memcmp(ch.link.txBuffer + 3, "hello", 5), 0);
  // Overwrites the "hello", so that a write by the second read would show.
  std::memset(ch.link.txBuffer, 'z', 16);
  EXPECT_EQ(link::readFileBlock(ch, ch.link.txBuffer, 3, 128), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ch.link.txBuffer), 16), std::string(16, 'z'));
  platform::closeFile(ch.xfer.fileHandle);
  unlink(path);
}

}  // namespace
}  // namespace quillon
