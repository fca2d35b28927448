// Working state of the XModem family engines, one per channel.
#pragma once

#include <cstdint>

namespace quillon {

struct XmodemState {
  std::int32_t blockSize;      // 128 or 1024
  std::uint8_t startChar;      // NAK, 'C' or 'G'
  std::int16_t checkLength;    // 1 checksum, 2 CRC-16
  std::int32_t resendPending;
  std::int32_t blockNumber;
  std::int32_t blockCount;
  // Receiver.
  std::int32_t blockHeld;
  std::int32_t lastWrittenBlock;
  std::int32_t heldLength;
};

}  // namespace quillon
