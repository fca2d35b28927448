// The ZModem header scanner without I/O: the input's first byte chooses how
// the rest arrives (whole, or in pieces of a length it gives), and the line
// falls silent at the end. Whatever the pieces, the scanner finds the same
// headers, takes no more than it is given (all of it when it needs more),
// moves on by at least a byte with every result it gives from a fresh start,
// and never counts five CAN without calling them a cancel.
#include <cstring>
#include <vector>

#include "protocols/zmodem/frame_scan.h"

using namespace quillon;
using zmodem::HeaderFound;

namespace {

struct Event {
  HeaderFound found;
  std::uint8_t type;
  std::uint8_t data[4];
  bool crc32;
  bool operator==(const Event& o) const {
    if (found != o.found) return false;
    return found != HeaderFound::header || (type == o.type && crc32 == o.crc32 && std::memcmp(data, o.data, 4) == 0);
  }
};

void scan(zmodem::HeaderScanner& s, std::vector<std::uint8_t>& ahead, bool silent, std::vector<Event>& events) {
  for (;;) {
    std::int32_t length = static_cast<std::int32_t>(ahead.size());
    bool fresh = s.idle();
    bool token = silent && length == 0;
    if (token) silent = false;
    zmodem::HeaderScan r = zmodem::scanHeader(s, ahead.data(), length, token);
    if (r.used < 0 || r.used > length) __builtin_trap();
    if (r.found == HeaderFound::needMore && r.used != length) __builtin_trap();
    if (r.found != HeaderFound::needMore && fresh && !token && r.used == 0) __builtin_trap();
    if (s.cancelRun >= zmodem::kCancelRun) __builtin_trap();
    ahead.erase(ahead.begin(), ahead.begin() + r.used);
    if (r.found == HeaderFound::needMore) {
      if (!silent) return;
      continue;
    }
    if (!s.idle()) __builtin_trap();
    Event e{r.found, s.type, {}, s.crc32};
    std::memcpy(e.data, s.data, 4);
    events.push_back(e);
  }
}

std::vector<Event> replay(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  std::vector<Event> events;
  std::vector<std::uint8_t> ahead;
  zmodem::HeaderScanner s;
  for (std::size_t at = 0; at < size; at += piece) {
    std::size_t n = piece < size - at ? piece : size - at;
    ahead.insert(ahead.end(), data + at, data + at + n);
    scan(s, ahead, false, events);
  }
  // Each silence decides a little more; the "rz" lead-in needs three.
  for (int i = 0; i < 4 && !s.idle(); ++i) scan(s, ahead, true, events);
  if (!s.idle()) __builtin_trap();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = data[0] + 1u;
  std::vector<Event> whole = replay(data + 1, size - 1, size);
  if (!(replay(data + 1, size - 1, piece) == whole)) __builtin_trap();
  return 0;
}
