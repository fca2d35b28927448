// A scripted XModem-family peer on the far end of a pty pair, and a fixture
// that points channel 0 of the library at it. The peer builds and checks its
// blocks with its own code, so the engine's wire format is checked from
// outside.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "platform/thread.h"
#include "support/library.h"
#include "support/pty_pair.h"

namespace quillon::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18,
                              SUB = 0x1A;

inline std::uint16_t crcOf(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

// A block as the family's senders put it on the line; data is padded with SUB.
inline Bytes makeBlock(std::uint8_t number, Bytes data, bool crc = true, std::size_t size = 0) {
  if (size == 0) size = data.size() > 128 ? 1024 : 128;
  data.resize(size, SUB);
  Bytes b{size == 1024 ? STX : SOH, number, static_cast<std::uint8_t>(255 - number)};
  b.insert(b.end(), data.begin(), data.end());
  if (crc) {
    std::uint16_t c = crcOf(data.data(), data.size());
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    b.push_back(static_cast<std::uint8_t>(c));
  } else {
    unsigned sum = 0;
    for (auto v : data) sum += v;
    b.push_back(static_cast<std::uint8_t>(sum));
  }
  return b;
}

inline Bytes headerData(const std::string& name, const std::string& rest, std::size_t size = 0) {
  if (size == 0) size = name.size() + rest.size() + 2 > 128 ? 1024 : 128;
  Bytes d(name.begin(), name.end());
  d.push_back(0);
  d.insert(d.end(), rest.begin(), rest.end());
  d.resize(size, 0);
  return d;
}

struct Block {
  std::uint8_t header = 0;
  std::uint8_t number = 0;
  std::uint8_t complement = 0;
  Bytes data;
  Bytes check;
  bool sound = false;  // complement and check agree with the contents
};

inline Bytes randomBytes(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

inline Bytes readFileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeFileBytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Polls until pred holds (the engine sets status and progress right after it
// hands a block to the port, so a peer may see the bytes first).
template <class Pred>
bool eventually(Pred pred, int ms = 2000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class XmodemEngineTest : public ::testing::Test {
 protected:
  static constexpr int kChannel = 0;

  void SetUp() override {
    char pattern[] = "/tmp/quillon-xm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_EQ(openChannel(kChannel, pty.portName()), "");
    XferSetWorkDir(kChannel, dir.c_str());
  }
  void TearDown() override {
    XferStop(kChannel);
    ClosePort(kChannel);
    std::filesystem::remove_all(dir);
  }

  Channel& channel() { return channelTable().channels[kChannel]; }

  void startUpload(int protocol, const std::vector<std::string>& names) {
    XferSetParam(kChannel, XferUpload, static_cast<unsigned char>(protocol));
    XferClearAllFiles(kChannel);
    for (auto& n : names) XferAddFile(kChannel, n.c_str());
    ASSERT_EQ(XferStart(kChannel), 1) << feedback(kChannel);
  }
  void startDownload(int protocol, const std::string& dst = "out.bin") {
    XferSetParam(kChannel, XferDownload, static_cast<unsigned char>(protocol));
    XferSetDstFile(kChannel, dst.c_str());
    ASSERT_EQ(XferStart(kChannel), 1) << feedback(kChannel);
  }

  // Waits until the worker has ended the transfer; false on time-out.
  bool waitEnd(int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (channel().xfer.busy.load() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void send(const Bytes& b) { pty.write(b); }
  void send(std::uint8_t b) { pty.write(&b, 1); }
  Bytes read(std::size_t n, int ms = 3000) { return pty.read(n, ms); }
  // The next byte, or -1 after ms.
  int readByte(int ms = 3000) {
    Bytes b = pty.read(1, ms);
    return b.empty() ? -1 : b[0];
  }

  // Reads one block; the header byte chooses its size, crc its check.
  Block readBlock(bool crc = true, int ms = 3000) {
    Block blk;
    Bytes h = pty.read(1, ms);
    if (h.empty()) return blk;
    blk.header = h[0];
    if (blk.header != SOH && blk.header != STX) return blk;
    std::size_t size = blk.header == STX ? 1024 : 128;
    Bytes rest = pty.read(2 + size + (crc ? 2 : 1), ms);
    if (rest.size() != 2 + size + (crc ? 2 : 1)) return blk;
    blk.number = rest[0];
    blk.complement = rest[1];
    blk.data.assign(rest.begin() + 2, rest.begin() + 2 + static_cast<long>(size));
    blk.check.assign(rest.begin() + 2 + static_cast<long>(size), rest.end());
    Bytes expect = makeBlock(blk.number, blk.data, crc, size);
    Bytes got{blk.header, blk.number, blk.complement};
    got.insert(got.end(), rest.begin() + 2, rest.end());
    blk.sound = (blk.header == SOH || blk.header == STX) && got == expect && blk.complement == 255 - blk.number;
    return blk;
  }

  PtyPair pty;
  std::filesystem::path dir;
};

}  // namespace quillon::test
