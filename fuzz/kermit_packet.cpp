// The Kermit packet reader without I/O: the input's first byte chooses
// 8th-bit prefixing and how the rest arrives (whole, or in pieces of a
// length the input gives). Whatever the pieces, the reader finds the same
// packets, takes no more than it is given, and a packet it accepts has the
// data length its LEN character gives (at most 91), well inside its buffer.
#include <cstring>
#include <vector>

#include "protocols/wire/kermit.h"

using namespace quillon;

namespace {

struct Event {
  kermit::Scan what;
  std::uint8_t packet[100];
  bool operator==(const Event& o) const {
    if (what != o.what) return false;
    return what != kermit::Scan::packet || std::memcmp(packet, o.packet, 5 + packet[1] - 3) == 0;
  }
};

std::vector<Event> replay(const std::uint8_t* data, std::size_t size, std::size_t piece, bool eighthBit) {
  std::vector<Event> events;
  std::vector<std::uint8_t> ahead;
  std::uint8_t out[3000];
  for (std::size_t at = 0; at < size; at += piece) {
    std::size_t n = piece < size - at ? piece : size - at;
    ahead.insert(ahead.end(), data + at, data + at + n);
    for (;;) {
      std::int32_t length = static_cast<std::int32_t>(ahead.size());
      kermit::PacketScan s = kermit::scanPacket(ahead.data(), length, 1 << 30, eighthBit, out);
      if (s.used < 0 || s.used > length) __builtin_trap();
      ahead.erase(ahead.begin(), ahead.begin() + s.used);
      if (s.found == kermit::Scan::needMore) {
        if (s.awaited < 1) __builtin_trap();
        break;
      }
      if (s.used == 0 && s.found != kermit::Scan::restart) __builtin_trap();
      Event e{s.found, {}};
      if (s.found == kermit::Scan::packet) {
        if (out[0] != kermit::kMark || out[1] < 3 || out[1] > 94 || out[4 + out[1] - 3] != 0) __builtin_trap();
        std::memcpy(e.packet, out, static_cast<std::size_t>(5 + out[1] - 3));
      }
      events.push_back(e);
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  bool eighthBit = (data[0] & 0x80) != 0;
  std::size_t piece = (data[0] & 0x7F) + 1;
  std::vector<Event> whole = replay(data + 1, size - 1, size, eighthBit);
  if (!(replay(data + 1, size - 1, piece, eighthBit) == whole)) __builtin_trap();
  return 0;
}
