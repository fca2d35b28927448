// The YModem block 0 parser: whatever the data area holds, the name it
// gives lies inside the area, carries no folder or drive separator, and the
// size (when there is one) is not negative.
#include <cstring>

#include "protocols/wire/xmodem.h"

using namespace quillon::xmodem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::int32_t length = (data[0] & 1) ? 1024 : 128;
  // The data area of a received block: the input, completed with NULs.
  std::uint8_t area[1024] = {};
  std::size_t n = size - 1 < static_cast<std::size_t>(length) ? size - 1 : static_cast<std::size_t>(length);
  std::memcpy(area, data + 1, n);
  Header h = parseHeader(area, length);
  if (h.hasName) {
    const auto* name = reinterpret_cast<const std::uint8_t*>(h.name);
    if (name < area || name + h.nameLength > area + length) __builtin_trap();
    for (std::size_t i = 0; i < h.nameLength; ++i) {
      if (name[i] == '/' || name[i] == '\\' || name[i] == ':' || name[i] == 0) __builtin_trap();
    }
  }
  if (h.hasSize && h.size < 0) __builtin_trap();
  if (h.endOfBatch && area[0] != 0) __builtin_trap();
  return 0;
}
