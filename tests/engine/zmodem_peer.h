// A scripted ZModem peer for the engine tests: builds the frames the test
// sends and takes apart the frames the library sends, on the master side of
// a pty pair. It has its own CRC and escaping, so it checks the library's
// frames rather than repeating them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "support/library.h"
#include "support/pty_pair.h"

namespace quillon::test::zpeer {

using Bytes = std::vector<std::uint8_t>;

enum Type : int {
  ZRQINIT = 0, ZRINIT = 1, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZFIN = 8, ZRPOS = 9,
  ZDATA = 10, ZEOF = 11, ZCHALLENGE = 14,
};
constexpr std::uint8_t kZdle = 0x18;

inline std::uint16_t crc16(const Bytes& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// CRC-32 as the 32-bit frames carry it: reflected, from all ones, inverted,
// sent low byte first.
inline std::uint32_t crc32(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}
inline void putLittleEndian(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::array<std::uint8_t, 4> posBytes(std::uint32_t p) {
  return {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p >> 16),
          static_cast<std::uint8_t>(p >> 24)};
}

inline Bytes hexHeader(int type, std::array<std::uint8_t, 4> b) {
  Bytes raw{static_cast<std::uint8_t>(type), b[0], b[1], b[2], b[3]};
  std::uint16_t crc = crc16(raw);
  raw.push_back(static_cast<std::uint8_t>(crc >> 8));
  raw.push_back(static_cast<std::uint8_t>(crc));
  Bytes out{'*', '*', kZdle, 'B'};
  const char* digits = "0123456789abcdef";
  for (std::uint8_t v : raw) {
    out.push_back(static_cast<std::uint8_t>(digits[v >> 4]));
    out.push_back(static_cast<std::uint8_t>(digits[v & 15]));
  }
  out.push_back(0x0D);
  out.push_back(0x8A);
  if (type != ZFIN && type != ZACK) out.push_back(0x11);
  return out;
}
inline Bytes hexHeader(int type, std::uint32_t pos) { return hexHeader(type, posBytes(pos)); }

// Every control character escaped, as a receiver asking ESCCTL would get.
inline void putEscaped(Bytes& out, std::uint8_t c) {
  if ((c & 0x60) == 0) {
    out.push_back(kZdle);
    out.push_back(static_cast<std::uint8_t>(c ^ 0x40));
  } else {
    out.push_back(c);
  }
}

inline Bytes binHeader(int type, std::array<std::uint8_t, 4> b) {
  Bytes raw{static_cast<std::uint8_t>(type), b[0], b[1], b[2], b[3]};
  std::uint16_t crc = crc16(raw);
  raw.push_back(static_cast<std::uint8_t>(crc >> 8));
  raw.push_back(static_cast<std::uint8_t>(crc));
  Bytes out{'*', kZdle, 'A'};
  for (std::uint8_t v : raw) putEscaped(out, v);
  return out;
}
inline Bytes binHeader(int type, std::uint32_t pos) { return binHeader(type, posBytes(pos)); }

// A binary header with a 32-bit check value ('*' ZDLE 'C'): its frame's
// subpackets carry one too.
inline Bytes bin32Header(int type, std::array<std::uint8_t, 4> b) {
  Bytes raw{static_cast<std::uint8_t>(type), b[0], b[1], b[2], b[3]};
  putLittleEndian(raw, crc32(raw));
  Bytes out{'*', kZdle, 'C'};
  for (std::uint8_t v : raw) putEscaped(out, v);
  return out;
}
inline Bytes bin32Header(int type, std::uint32_t pos) { return bin32Header(type, posBytes(pos)); }

// A data subpacket ended by end, with a 16-bit check value (high byte
// first) or a 32-bit one (low byte first); damage spoils the check value.
inline Bytes subpacketWith(const Bytes& data, char end, bool wide, bool damage) {
  Bytes out;
  for (std::uint8_t v : data) putEscaped(out, v);
  Bytes covered = data;
  covered.push_back(static_cast<std::uint8_t>(end));
  Bytes check;
  if (wide) {
    putLittleEndian(check, crc32(covered) ^ (damage ? 0x00010000u : 0u));
  } else {
    std::uint16_t crc = static_cast<std::uint16_t>(crc16(covered) ^ (damage ? 0x0100 : 0));
    check = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  }
  out.push_back(kZdle);
  out.push_back(static_cast<std::uint8_t>(end));
  for (std::uint8_t v : check) putEscaped(out, v);
  if (end == 'k') out.push_back(0x11);
  return out;
}
inline Bytes subpacket(const Bytes& data, char end, bool damage = false) {
  return subpacketWith(data, end, false, damage);
}
inline Bytes subpacket32(const Bytes& data, char end, bool damage = false) {
  return subpacketWith(data, end, true, damage);
}

// A peer's cancel: the five CAN that make one, and what lrzsz sends when it
// gives up (ten CAN and ten backspaces).
struct CancelForm {
  const char* name;
  Bytes bytes;
};
inline void PrintTo(const CancelForm& c, std::ostream* os) { *os << c.name; }
inline std::vector<CancelForm> cancelForms() {
  Bytes lrzsz(10, kZdle);
  lrzsz.insert(lrzsz.end(), 10, 0x08);
  return {{"FiveCan", Bytes(5, kZdle)}, {"Lrzsz", lrzsz}};
}

// The transfer on channel 0 has ended as the peer's cancel ends it: status
// 1, the message, and (once the worker is gone) the file closed.
inline void expectEndedByThePeersCancel() {
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  EXPECT_EQ(feedback(0), "File-Transfer is aborted.");
  Channel& ch = channelTable().channels[0];
  EXPECT_TRUE(transferEnded(0, std::chrono::seconds(10)));
  EXPECT_FALSE(ch.xfer.fileHandle.open);
}

// The longest run of CAN in what the library sent: escaped data never holds
// two in a row, an abort does.
inline std::size_t longestCanRun(const Bytes& b) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::uint8_t v : b) {
    run = v == kZdle ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  return longest;
}

struct Header {
  int type = -1;
  bool binary = false;
  std::array<std::uint8_t, 4> bytes{};
  std::uint32_t pos() const {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
};

struct Subpacket {
  Bytes data;
  char end = 0;
};

// Reads what the library sends. Each read fails the test (and returns
// nothing) when the expected frame does not come in time.
class Reader {
 public:
  explicit Reader(const PtyPair& pty) : pty_(pty) {}

  // The next header; bytes before it are kept in skipped().
  std::optional<Header> header(int timeoutMs = 3000) {
    skipped_.clear();
    auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int c = byte(deadline);
      if (c < 0) return std::nullopt;
      if (c != '*') {
        skipped_.push_back(static_cast<std::uint8_t>(c));
        continue;
      }
      int d = byte(deadline);
      if (d == '*') d = byte(deadline);
      if (d != kZdle) continue;
      int kind = byte(deadline);
      if (kind == 'B') return hex(deadline);
      if (kind == 'A') return binary(deadline);
    }
  }
  // A header of this type is next (after any skipped bytes).
  std::optional<Header> expect(int type, int timeoutMs = 3000) {
    auto h = header(timeoutMs);
    EXPECT_TRUE(h.has_value()) << "no header, wanted type " << type;
    if (h) {
      EXPECT_EQ(h->type, type);
    }
    return h;
  }
  std::optional<Subpacket> subpacket(int timeoutMs = 3000) {
    auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    Subpacket s;
    for (;;) {
      int c = unescaped(deadline);
      if (c == -1) {
        ADD_FAILURE() << "subpacket cut short after " << s.data.size() << " bytes";
        return std::nullopt;
      }
      if (c >= 0x100) {
        s.end = static_cast<char>(c - 0x100);
        break;
      }
      s.data.push_back(static_cast<std::uint8_t>(c));
    }
    int high = unescaped(deadline);
    int low = unescaped(deadline);
    Bytes covered = s.data;
    covered.push_back(static_cast<std::uint8_t>(s.end));
    EXPECT_EQ((high << 8) | low, crc16(covered)) << "subpacket check value";
    if (s.end == 'k') {
      EXPECT_EQ(byte(deadline), 0x11) << "XON after ZCRCW";
    }
    return s;
  }
  // Everything up to a quiet spell.
  Bytes rest(int quietMs = 200) {
    Bytes out(buf_.begin() + static_cast<long>(at_), buf_.end());
    buf_.clear();
    at_ = 0;
    Bytes more = pty_.drain(quietMs);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  const Bytes& skipped() const { return skipped_; }

 private:
  using clock = std::chrono::steady_clock;

  int byte(clock::time_point deadline) {
    while (at_ >= buf_.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return -1;
      buf_ = pty_.read(1, static_cast<int>(left < 50 ? left : 50));
      Bytes more = pty_.drain(0);
      buf_.insert(buf_.end(), more.begin(), more.end());
      at_ = 0;
    }
    return buf_[at_++];
  }
  // A data byte, 0x100 + frame end, or -1.
  int unescaped(clock::time_point deadline) {
    int c = byte(deadline);
    if (c != kZdle) return c;
    c = byte(deadline);
    if (c < 0) return -1;
    if (c >= 'h' && c <= 'k') return 0x100 + c;
    if (c == 'l') return 0x7F;
    if (c == 'm') return 0xFF;
    return c ^ 0x40;
  }
  std::optional<Header> hex(clock::time_point deadline) {
    Bytes raw;
    for (int i = 0; i < 7; ++i) {
      int a = byte(deadline);
      int b = byte(deadline);
      if (a < 0 || b < 0) return std::nullopt;
      auto nib = [](int x) { return x <= '9' ? x - '0' : x - 'a' + 10; };
      raw.push_back(static_cast<std::uint8_t>(nib(a) * 16 + nib(b)));
    }
    Header h;
    h.type = raw[0];
    for (int i = 0; i < 4; ++i) h.bytes[i] = raw[1 + i];
    EXPECT_EQ((raw[5] << 8) | raw[6], crc16(Bytes(raw.begin(), raw.begin() + 5))) << "hex header check value";
    EXPECT_EQ(byte(deadline), 0x0D);
    EXPECT_EQ(byte(deadline), 0x8A);
    return h;
  }
  std::optional<Header> binary(clock::time_point deadline) {
    Bytes raw;
    for (int i = 0; i < 7; ++i) {
      int c = unescaped(deadline);
      if (c < 0 || c > 0xFF) return std::nullopt;
      raw.push_back(static_cast<std::uint8_t>(c));
    }
    Header h;
    h.binary = true;
    h.type = raw[0];
    for (int i = 0; i < 4; ++i) h.bytes[i] = raw[1 + i];
    EXPECT_EQ((raw[5] << 8) | raw[6], crc16(Bytes(raw.begin(), raw.begin() + 5))) << "binary header check value";
    return h;
  }

  const PtyPair& pty_;
  Bytes buf_;
  std::size_t at_ = 0;
  Bytes skipped_;
};

}  // namespace quillon::test::zpeer

#include <filesystem>
#include <fstream>
#include <random>

namespace quillon::test::zpeer {

// A fresh folder for one test, removed with its contents afterwards.
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zmodem-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Bytes patternBytes(std::size_t n, std::uint32_t seed, bool withoutStar = false) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
    if (withoutStar && b == '*') b = '+';
  }
  return out;
}

inline void writeBytes(const std::filesystem::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                           static_cast<std::streamsize>(data.size()));
}

inline Bytes readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quillon::test::zpeer
