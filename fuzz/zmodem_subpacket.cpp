// ZModem data subpackets read one after another until the line runs dry;
// none may store past packetBuffer. The first byte chooses whether control
// characters were asked to be escaped (it changes nothing on reading, but
// keeps the state as a receiver has it).
#include "fuzz/fake_line.h"
#include "protocols/zmodem/frames.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Channel& ch = fuzzing::freshChannel();
  ch.zmodem.escapeControls = (data[0] & 1) != 0;
  fuzzing::feedLine(data + 1, size - 1);
  for (std::size_t calls = 0; calls <= size && !fuzzing::lineEmpty(ch); ++calls) {
    int result = zmodem::zReadDataSubpacket(ch);
    if (ch.link.rxDataLen < 0 || ch.link.rxDataLen > kBufferSize) __builtin_trap();
    bool known = result == zmodem::kBad || result == zmodem::kTimeout || result == zmodem::kSubpacketCancel ||
                 (result >= zmodem::kGotCrce && result <= zmodem::kGotCrcw);
    if (!known) __builtin_trap();
  }
  return 0;
}
