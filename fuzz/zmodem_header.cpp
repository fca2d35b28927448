// ZModem headers (hex and binary, with the start string and cancels) read
// from the line until it runs dry.
#include "fuzz/fake_line.h"
#include "protocols/zmodem/frames.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Channel& ch = fuzzing::freshChannel();
  fuzzing::feedLine(data, size);
  // Every call consumes at least one byte or times out on an empty line.
  for (std::size_t calls = 0; calls <= size && !fuzzing::lineEmpty(ch); ++calls) {
    int type = zmodem::zReadHeader(ch);
    if (type < zmodem::kBad || type > 0xFF) __builtin_trap();
  }
  return 0;
}
