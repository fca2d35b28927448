// What the fault-injection suites share: every protocol driven the same way
// between two channels of the library, or against a scripted peer, and the
// checks that hold whatever the line did.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "quillon_test/files.hpp"
#include "support/library.h"

namespace quillon::test::stress {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProtocolInfo {
  int code;
  const char* name;
};

// Every protocol of the library; 6 stands for Kermit (any value above 5).
inline constexpr ProtocolInfo kProtocols[] = {{0, "Xmodem"},  {1, "XmodemCrc"}, {2, "Xmodem1k"}, {3, "Ymodem"},
                                              {4, "YmodemG"}, {5, "Zmodem"},    {6, "Kermit"}};

inline bool singleFile(int protocol) { return protocol <= 2; }
// ZModem and Kermit receivers open the conversation; XModem-family
// receivers ask too, but their senders purge what came before they began.
inline bool receiverFirst(int protocol) { return protocol >= 5; }

// The content a protocol carries unchanged: an XModem receiver cannot tell
// a last byte 0x1A from padding.
inline Bytes contentFor(int protocol, std::size_t size, std::uint64_t seed) {
  Bytes b = randomBytes(size, seed);
  if (singleFile(protocol) && !b.empty() && b.back() == 0x1A) b.back() = 0x1B;
  return b;
}

inline void startReceiver(int ch, int protocol, const fs::path& dir, const std::string& dst) {
  XferSetParam(ch, XferDownload, static_cast<unsigned char>(protocol));
  XferSetWorkDir(ch, dir.c_str());
  XferSetDstFile(ch, singleFile(protocol) ? dst.c_str() : "");
  ASSERT_EQ(XferStart(ch), 1) << feedback(ch);
}

inline void startSender(int ch, int protocol, const fs::path& dir, const std::string& name) {
  XferSetParam(ch, XferUpload, static_cast<unsigned char>(protocol));
  XferSetWorkDir(ch, dir.c_str());
  XferClearAllFiles(ch);
  ASSERT_EQ(XferAddFile(ch, name.c_str()), 1) << feedback(ch);
  ASSERT_EQ(XferStart(ch), 1) << feedback(ch);
}

// One file from sender's folder to receiver's, in the order the protocol
// needs. The received file has the same name.
inline void startPair(int sender, int receiver, int protocol, const fs::path& from, const fs::path& to,
                      const std::string& name) {
  if (receiverFirst(protocol)) {
    startReceiver(receiver, protocol, to, name);
    startSender(sender, protocol, from, name);
  } else {
    startSender(sender, protocol, from, name);
    startReceiver(receiver, protocol, to, name);
  }
}

inline bool busy(int ch) { return channelTable().channels[ch].xfer.busy.load() != 0; }

// Waits until the channel's worker has ended (file closed, busy cleared).
inline bool waitIdle(int ch, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (busy(ch)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Both threads of the channel's last transfer have been joined.
inline bool threadsGone(int ch) {
  const TransferState& x = channelTable().channels[ch].xfer;
  return !x.workerThread.started && !x.watchdogThread.started;
}

// Reads and drops what waits at the channel's port (no transfer running),
// until it stays quiet for a moment.
inline void drainPort(int ch) {
  std::uint8_t buffer[4096];
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < 100ms) {
    unsigned int got = 0;
    ReceiveData(ch, buffer, sizeof buffer, &got);
    if (got > 0) {
      quietSince = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
}

inline std::uintmax_t sizeOr0(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A transfer that ended is either whole (status 6, the file as sent) or an
// honest failure (status 1 with a message): never 6 with a wrong file.
inline ::testing::AssertionResult wholeOrHonestFailure(int status, const std::string& message, const Bytes& sent,
                                                       const fs::path& received) {
  if (status == 6) {
    if (!fs::exists(received)) return ::testing::AssertionFailure() << "status 6 but no file " << received;
    return bytesEqual(sent, readFile(received));
  }
  if (status == 1) {
    if (message.empty()) return ::testing::AssertionFailure() << "status 1 without a message";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the transfer ended with status " << status;
}


}  // namespace quillon::test::stress
