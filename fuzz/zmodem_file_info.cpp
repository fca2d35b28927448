// The ZFILE information subpacket parser: the name it keeps has no folder
// or drive separator and fits its field; the size is never negative.
#include <cstring>

#include "protocols/wire/offer.h"
#include "protocols/wire/zmodem.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t n = size < static_cast<std::size_t>(zmodem::kMaxSubpacket) ? size : static_cast<std::size_t>(zmodem::kMaxSubpacket);
  char name[100];
  wire::Offer offer = wire::parseOffer(data, static_cast<std::int32_t>(n), name, sizeof name);
  std::size_t length = strnlen(name, sizeof name);
  if (length > 99) __builtin_trap();
  if (!offer.nameFits && length != 99) __builtin_trap();
  if (std::strpbrk(name, "/\\:") != nullptr) __builtin_trap();
  if (offer.size < 0 || offer.modified < 0) __builtin_trap();
  return 0;
}
