// Working state of the XModem family engines, one per channel: one run's
// own, set whole at the run's start (xmodem::startingState).
#pragma once

#include <cstdint>

namespace quillon {

struct XmodemState {
  std::uint8_t protocol;       // the member this run speaks (the sender may move to another)
  std::int32_t blockSize;      // 128 or 1024
  std::uint8_t startChar;      // NAK, 'C' or 'G'
  std::int16_t checkLength;    // 1 checksum, 2 CRC-16
  std::int32_t resendPending;
  std::int32_t copiesSent;     // sender: times the block being sent went out
  std::int32_t blockNumber;    // sender: block being sent; receiver: blocks written to the file
  std::int32_t blockCount;
  std::int32_t fileTotal;      // bytes of the current file read (sender) or written (receiver)
  // Sender: the first entry that could not be opened, reported at the end.
  std::int32_t skipped;
  char skippedPath[200];
  // Receiver.
  std::int32_t blockHeld;
  std::int32_t lastWrittenBlock;
  std::int32_t heldLength;
  std::int32_t fileOpen;       // a file is being received
  std::int32_t fileEnded;      // its EOT was taken and no block 0 followed yet
  std::int32_t sizeLimit;      // the size block 0 announced, -1 when none
  std::int64_t modified;       // the modification time block 0 announced, 0 when none
  std::int32_t eotSeen;        // a first EOT was refused; the next one ends the file
  std::int32_t carry;          // bytes at the start of rxScratch not yet looked at
  std::int32_t garbage;        // bytes were dropped; a NAK follows when the line goes quiet
  std::uint64_t lastInputMs;
};

}  // namespace quillon
