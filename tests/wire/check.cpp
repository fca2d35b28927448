// The check values: published values, and the four-bytes-at-a-time runs
// against the byte steps for every length and start.
#include <gtest/gtest.h>

#include <cstring>

#include "protocols/wire/check.h"

namespace quillon::wire {
namespace {

const std::uint8_t* digits() { return reinterpret_cast<const std::uint8_t*>("123456789"); }

TEST(Crc16, PublishedCheckValue) { EXPECT_EQ(crc16(digits(), 9), 0x31C3); }

TEST(Crc32, PublishedCheckValue) { EXPECT_EQ(crc32(digits(), 9), 0xCBF43926u); }

// Four bytes at a time must give what one at a time gives, from any
// register and for every length left over after the groups of four.
TEST(Crc16, RunMatchesTheByteStepForEveryLengthAndStart) {
  std::uint8_t data[67];
  for (int i = 0; i < 67; ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 17);
  for (std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0x1D0F}, std::uint16_t{0xFFFF}}) {
    for (int n = 0; n <= 67; ++n) {
      std::uint32_t stepped = start;
      for (int i = 0; i < n; ++i) stepped = crc16Step(stepped, data[i]);
      EXPECT_EQ(crc16Run(start, data, n), stepped & 0xFFFF) << "start " << start << " length " << n;
    }
  }
}

TEST(Crc32, RunMatchesTheByteStepForEveryLengthAndStart) {
  std::uint8_t data[67];
  for (int i = 0; i < 67; ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 17);
  for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
    for (int n = 0; n <= 67; ++n) {
      std::uint32_t stepped = start;
      for (int i = 0; i < n; ++i) stepped = crc32Step(stepped, data[i]);
      EXPECT_EQ(crc32Run(start, data, n), stepped) << "start " << start << " length " << n;
    }
  }
}

TEST(ByteSum, ZeroBlockAndSums) {
  std::uint8_t zeros[128] = {};
  EXPECT_EQ(byteSum(zeros, 128), 0);
  std::uint8_t ones[128];
  std::memset(ones, 0xFF, sizeof ones);
  EXPECT_EQ(byteSum(ones, 128), 128 * 255);
  EXPECT_EQ(byteSum(ones, 0), 0);
  EXPECT_EQ(byteSum(ones, -5), 0);
}

}  // namespace
}  // namespace quillon::wire
