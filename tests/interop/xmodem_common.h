// Running the library's XModem-family engines on channels whose ports are
// ends of the line simulator, for the interop suites.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "quillon_test/files.hpp"
#include "support/library.h"

namespace quillon::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::uint8_t kSub = 0x1A;

inline bool isBatch(int protocol) { return protocol >= 3; }

// Opens channel ch on a cable end ("pts/N"); empty on success.
inline std::string openOn(int ch, const std::string& port) { return openChannel(ch, port); }

inline void startUpload(int ch, int protocol, const fs::path& dir, const std::vector<std::string>& names) {
  XferSetParam(ch, XferUpload, static_cast<unsigned char>(protocol));
  XferSetWorkDir(ch, dir.c_str());
  XferClearAllFiles(ch);
  for (const auto& n : names) XferAddFile(ch, n.c_str());
  ASSERT_EQ(XferStart(ch), 1) << feedback(ch);
}

inline void startDownload(int ch, int protocol, const fs::path& dir, const std::string& dst = "received.bin") {
  XferSetParam(ch, XferDownload, static_cast<unsigned char>(protocol));
  XferSetWorkDir(ch, dir.c_str());
  XferSetDstFile(ch, dst.c_str());
  ASSERT_EQ(XferStart(ch), 1) << feedback(ch);
}

// Waits until the channel's transfer has ended; false when it is still
// running after the time given.
inline bool waitEnd(int ch, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (channelTable().channels[ch].xfer.busy.load() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The length XModem's sender pads a file to: 128-byte blocks, or 1024-byte
// blocks with a tail of at most 128 bytes going in a 128-byte block.
inline std::size_t paddedLength(std::size_t size, std::size_t blockSize) {
  std::size_t padded = 0;
  while (padded < size) {
    std::size_t left = size - padded;
    if (blockSize == 1024 && left <= 128) blockSize = 128;
    padded += blockSize;
  }
  return padded;
}

inline Bytes withPadding(Bytes b, std::size_t length) {
  b.resize(length, kSub);
  return b;
}

// Test content that XModem can carry: a receiver that trims padding cannot
// tell a last byte 0x1A from padding, so the content does not end in one.
inline Bytes xmodemContent(std::size_t size, std::uint64_t seed) {
  Bytes b = randomBytes(size, seed);
  if (!b.empty() && b.back() == kSub) b.back() = 0x1B;
  return b;
}

}  // namespace quillon::test
