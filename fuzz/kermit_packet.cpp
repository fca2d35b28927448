// Kermit packets read one after another until the line runs dry. A packet
// that is accepted has the data length its LEN character gives (at most
// 252), well inside packetBuffer.
#include "fuzz/fake_line.h"
#include "protocols/kermit/packets.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Channel& ch = fuzzing::freshChannel();
  kermit::kermitSetDefaults(ch);
  fuzzing::feedLine(data, size);
  for (std::size_t calls = 0; calls <= size && !fuzzing::lineEmpty(ch); ++calls) {
    if (kermit::kermitReceivePacket(ch)) {
      if (ch.link.rxDataLen < 0 || ch.link.rxDataLen != ch.link.packetBuffer[1] - 3) __builtin_trap();
    } else if (ch.kermit.rxType != 'Q') {
      __builtin_trap();
    }
  }
  return 0;
}
