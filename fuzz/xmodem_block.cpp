// XModem block checks: a block found sound has a matching complement, and
// sealing its data again under its number gives the same bytes.
#include <cstring>

#include "protocols/wire/xmodem.h"

using namespace quillon::xmodem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::int32_t blockSize = (data[0] & 1) ? 1024 : 128;
  const std::int16_t checkLength = (data[0] & 2) ? 2 : 1;
  const std::int32_t length = blockLength(blockSize, checkLength);
  // Exactly one block's bytes; a short input is completed with zeros.
  std::uint8_t block[3 + 1024 + 2] = {};
  std::size_t n = size - 1 < static_cast<std::size_t>(length) ? size - 1 : static_cast<std::size_t>(length);
  std::memcpy(block, data + 1, n);
  if (!blockIsSound(block, blockSize, checkLength)) return 0;
  if (static_cast<std::uint8_t>(block[1] + block[2]) != 0xFF) __builtin_trap();
  std::uint8_t again[sizeof block] = {};
  std::memcpy(again + 3, block + 3, static_cast<std::size_t>(blockSize));
  if (sealBlock(again, blockSize, checkLength, block[1]) != length) __builtin_trap();
  if (std::memcmp(again + 1, block + 1, static_cast<std::size_t>(length - 1)) != 0) __builtin_trap();
  return 0;
}
