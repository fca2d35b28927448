// The peer's Send-Init, the negotiation that follows, the Send-Init this
// side answers with, and a file header's name decoded under what was
// agreed: whatever the peer sent, packets stay within what a normal packet
// can be and the name keeps no separator.
#include <cstring>
#include <initializer_list>

#include "protocols/wire/kermit.h"
#include "protocols/wire/offer.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kermit::KermitParams p{};
  kermit::setDefaults(p);
  // A received packet's data field: at most 252 characters.
  std::size_t n = size < 252 ? size : 252;
  kermit::parseSendInit(p, data, static_cast<std::int32_t>(n));
  kermit::negotiate(p);
  if (p.maxLen > 94) __builtin_trap();
  if (kermit::plainFieldLimit(p) > kermit::kMaxPlainField) __builtin_trap();
  std::uint8_t answer[13];
  for (bool thirteen : {false, true}) {
    std::int32_t built = kermit::buildSendInit(p, thirteen, 1024, answer);
    if (built != (thirteen ? 13 : 10)) __builtin_trap();
  }

  // The same bytes as a file header's data field, decoded as the receiver
  // decodes one.
  std::uint8_t decoded[32 * kermit::kLongestSequence];
  kermit::Decoded d = kermit::decodeField(p, data, static_cast<std::int32_t>(n), decoded, sizeof decoded);
  char name[100];
  wire::Offer offer = wire::parseOffer(decoded, d.bytes, name, sizeof name);
  if (strnlen(name, sizeof name) > 99 || std::strpbrk(name, "/\\:") != nullptr) __builtin_trap();
  if (offer.size < 0) __builtin_trap();
  return 0;
}
