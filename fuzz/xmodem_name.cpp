// The YModem receiver's name step: block 0 parsed and its name made the
// download name and the path, as the receiver does before it creates the
// file. The first byte chooses the block size and the folder's length.
#include <string>

#include "fuzz/fake_line.h"
#include "fuzz/received_name.h"
#include "protocols/xmodem/received_name.h"

using namespace quillon;

namespace {

// The last path element of the name that ends at the first NUL; false when
// the area holds no such name (an empty one ends the batch).
bool expectedName(const std::uint8_t* area, std::size_t length, std::string& out) {
  if (area[0] == 0) return false;
  const void* nul = std::memchr(area, 0, length);
  if (nul == nullptr) return false;
  std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - area);
  std::size_t start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (area[i] == '/' || area[i] == '\\' || area[i] == ':') start = i + 1;
  }
  out.assign(reinterpret_cast<const char*>(area) + start, end - start);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Channel& ch = fuzzing::freshChannel();
  fuzzing::setFolderOfLength(ch, static_cast<std::uint8_t>(data[0] >> 1));
  const std::size_t length = (data[0] & 1) ? 1024 : 128;
  std::uint8_t area[1024] = {};
  std::size_t n = size - 1 < length ? size - 1 : length;
  std::memcpy(area, data + 1, n);
  xmodem::Header h = xmodem::parseHeader(area, static_cast<std::int32_t>(length));
  if (h.endOfBatch) return 0;
  bool accepted = xmodem::takeHeaderName(ch, h);
  std::string expected;
  bool named = expectedName(area, length, expected);
  if (!named && accepted) __builtin_trap();
  if (named) fuzzing::checkNameStep(ch, accepted, expected, ch.xferSettings.dstFileName);
  return 0;
}
