// The ZModem subpacket scanner without I/O: data subpackets one after
// another. The input's first byte chooses the output's capacity (its top
// bit: 64 bytes, else the receiver's 8 KiB), the check value (bit 0x40:
// CRC-32, else CRC-16) and how the rest arrives (whole, or in pieces of a
// length the low six bits give). Whatever the pieces,
// the scanner finds the same subpackets with the same data, takes no more
// than it is given (all of it when it needs more), and writes nothing at or
// past the output's capacity.
#include <cstring>
#include <vector>

#include "channel/channel.h"
#include "protocols/zmodem/frame_scan.h"

using namespace quillon;
using zmodem::SubpacketFound;

namespace {

constexpr std::int32_t kGuard = 16;
constexpr std::uint8_t kGuardByte = 0xA5;

struct Event {
  SubpacketFound found;
  std::uint8_t frameEnd;
  std::uint8_t cancelRun;
  std::vector<std::uint8_t> data;
  bool operator==(const Event&) const = default;
};

std::vector<Event> replay(const std::uint8_t* data, std::size_t size, std::size_t piece, std::int32_t capacity,
                          bool crc32) {
  std::vector<Event> events;
  std::vector<std::uint8_t> ahead;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity + kGuard), kGuardByte);
  zmodem::SubpacketScanner s{.crc32 = crc32};
  for (std::size_t at = 0; at < size; at += piece) {
    std::size_t n = piece < size - at ? piece : size - at;
    ahead.insert(ahead.end(), data + at, data + at + n);
    for (;;) {
      std::int32_t length = static_cast<std::int32_t>(ahead.size());
      zmodem::SubpacketScan r = zmodem::scanSubpacket(s, ahead.data(), length, out.data(), capacity);
      if (r.used < 0 || r.used > length || s.length < 0 || s.length > capacity) __builtin_trap();
      for (std::int32_t i = 0; i < kGuard; ++i) {
        if (out[static_cast<std::size_t>(capacity + i)] != kGuardByte) __builtin_trap();
      }
      ahead.erase(ahead.begin(), ahead.begin() + r.used);
      if (r.found == SubpacketFound::needMore) {
        if (r.used != length) __builtin_trap();
        break;
      }
      if (r.used == 0) __builtin_trap();
      if (r.found == SubpacketFound::end && (s.frameEnd < zmodem::kZcrce || s.frameEnd > zmodem::kZcrcw)) {
        __builtin_trap();
      }
      events.push_back({r.found, s.frameEnd, s.cancelRun, std::vector<std::uint8_t>(out.begin(), out.begin() + s.length)});
      s = {.crc32 = crc32};
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::int32_t capacity = (data[0] & 0x80) != 0 ? 64 : kZmodemMaxSubpacket;
  bool crc32 = (data[0] & 0x40) != 0;
  std::size_t piece = (data[0] & 0x3F) + 1u;
  std::vector<Event> whole = replay(data + 1, size - 1, size, capacity, crc32);
  if (!(replay(data + 1, size - 1, piece, capacity, crc32) == whole)) __builtin_trap();
  return 0;
}
