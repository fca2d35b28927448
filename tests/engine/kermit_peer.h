// A scripted Kermit peer on the master side of a pty pair: it reads the
// library's packets and answers with packets built here, independently of
// the engine's own code.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "support/pty_pair.h"

namespace quillon::test {

struct KPacket {
  char type = 0;
  int seq = -1;
  std::string data;
  std::string raw;  // from MARK to the check, without the EOL
};

inline char kchar(int x) { return static_cast<char>(x + 32); }

inline std::string kpacket(char type, int seq, const std::string& data) {
  std::string p;
  p += '\x01';
  p += kchar(static_cast<int>(data.size()) + 3);
  p += kchar(seq);
  p += type;
  p += data;
  int sum = 0;
  for (std::size_t i = 1; i < p.size(); ++i) sum += static_cast<std::uint8_t>(p[i]);
  p += kchar((sum + ((sum & 0xC0) >> 6)) & 0x3F);
  p += '\r';
  return p;
}

class KermitPeer {
 public:
  explicit KermitPeer(const PtyPair& pty) : pty_(pty) {}

  void send(char type, int seq, const std::string& data = "") {
    std::string p = kpacket(type, seq, data);
    pty_.write(p.data(), p.size());
  }
  void sendRaw(const std::string& bytes) { pty_.write(bytes.data(), bytes.size()); }

  // The next packet (its check verified), or nothing within the time.
  std::optional<KPacket> read(int timeoutMs = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::size_t mark = pending_.find('\x01');
      if (mark != std::string::npos && pending_.size() >= mark + 2) {
        int len = static_cast<std::uint8_t>(pending_[mark + 1]) - 32;
        if (pending_.size() >= mark + 2 + static_cast<std::size_t>(len)) {
          KPacket k;
          k.raw = pending_.substr(mark, 2 + static_cast<std::size_t>(len));
          k.seq = static_cast<std::uint8_t>(k.raw[2]) - 32;
          k.type = k.raw[3];
          k.data = k.raw.substr(4, static_cast<std::size_t>(len) - 3);
          pending_.erase(0, mark + 2 + static_cast<std::size_t>(len));
          EXPECT_EQ(kpacket(k.type, k.seq, k.data).substr(0, k.raw.size()), k.raw) << "bad check";
          return k;
        }
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      auto got = pty_.read(1, 20);
      pending_.append(got.begin(), got.end());
    }
  }
  // The next packet, which must be of this type and sequence.
  KPacket expect(char type, int seq, int timeoutMs = 3000) {
    auto p = read(timeoutMs);
    if (!p) {
      ADD_FAILURE() << "no packet, expected " << type << " " << seq;
      return {};
    }
    EXPECT_EQ(p->type, type) << p->raw;
    EXPECT_EQ(p->seq, seq) << p->raw;
    return *p;
  }
  // Whatever else arrives within the time: nothing is the expected answer.
  std::string rest(int quietMs = 300) {
    auto got = pty_.drain(quietMs);
    std::string out = pending_ + std::string(got.begin(), got.end());
    pending_.clear();
    if (!out.empty() && out[0] == '\r') out.erase(0, 1);  // the last packet's EOL
    return out;
  }

 private:
  const PtyPair& pty_;
  std::string pending_;
};

// Waits (real time) until the channel's transfer status is one of the two.
inline int waitForEnd(int channel, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int s = GetXferStatus(channel);
    if (s == 1 || s == 6) return s;
    if (std::chrono::steady_clock::now() >= end) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits (real time) for a status that is set just after a packet goes out.
inline int waitForStatus(int channel, int status, int timeoutMs = 2000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int s = GetXferStatus(channel);
    if (s == status || std::chrono::steady_clock::now() >= end) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quillon::test
