// The peer's Send-Init, the negotiation that follows, the Send-Init this
// side answers with, and the file header's name: whatever the peer sent,
// packets stay within what a normal packet can be and the name keeps no
// separator.
#include <cstring>

#include "fuzz/fake_line.h"
#include "protocols/kermit/engine.h"
#include "protocols/kermit/packets.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Channel& ch = fuzzing::freshChannel();
  kermit::kermitSetDefaults(ch);
  // A received packet's data field: at most 252 characters.
  std::size_t n = size < 252 ? size : 252;
  std::memcpy(ch.link.packetBuffer + 4, data, n);
  ch.link.packetBuffer[4 + n] = 0;
  ch.link.rxDataLen = static_cast<std::int32_t>(n);
  kermit::kermitParseSendInit(ch);
  kermit::kermitNegotiate(ch);
  if (ch.kermit.params.maxLen > 94) __builtin_trap();
  if (kermit::plainFieldLimit(ch) > kermit::kMaxPlainField) __builtin_trap();
  std::int32_t built = kermit::kermitBuildSendInit(ch);
  if (built < 0 || built > 13) __builtin_trap();

  std::memcpy(ch.link.packetBuffer + 4, data, n);
  ch.link.packetBuffer[4 + n] = 0;
  ch.link.rxDataLen = static_cast<std::int32_t>(n);
  kermit::kermitParseFileName(ch);
  const char* name = ch.kermit.rxFileName;
  if (std::strlen(name) > 99 || std::strpbrk(name, "/\\:") != nullptr) __builtin_trap();
  if (ch.progress.fileSize < 0) __builtin_trap();
  return 0;
}
