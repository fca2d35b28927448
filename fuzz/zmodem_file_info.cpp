// The ZFILE information subpacket parser: the name it keeps has no folder
// or drive separator and fits its field; the size is never negative.
#include <cstring>

#include "fuzz/fake_line.h"
#include "protocols/zmodem/file_info.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Channel& ch = fuzzing::freshChannel();
  std::size_t n = size < static_cast<std::size_t>(kZmodemMaxSubpacket) ? size : static_cast<std::size_t>(kZmodemMaxSubpacket);
  std::memcpy(ch.zmodem.subpacket, data, n);
  ch.link.rxDataLen = static_cast<std::int32_t>(n);
  zmodem::zParseFileInfo(ch);
  char name[100];
  int length = ch.progress.currentFileName.copyOut(name);
  if (length < 0 || length > 99 || std::strlen(name) != static_cast<std::size_t>(length)) __builtin_trap();
  if (std::strpbrk(name, "/\\:") != nullptr) __builtin_trap();
  if (ch.progress.fileSize < 0) __builtin_trap();
  return 0;
}
