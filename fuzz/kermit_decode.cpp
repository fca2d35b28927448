// The Kermit data-field decoder with prefixes chosen by the first bytes:
// control prefix, 8th-bit prefix (on or off), repeat prefix (on or off).
// The field goes to a file that takes everything (the null device); the
// decoder never writes more than the field can describe.
#include <cstring>

#include "fuzz/fake_line.h"
#include "platform/file.h"
#include "protocols/kermit/packets.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  Channel& ch = fuzzing::freshChannel();
  kermit::kermitSetDefaults(ch);
  KermitParams& p = ch.kermit.params;
  p.ctlPrefix = data[0];
  p.binPrefix = data[1] & 0x7F;
  p.useBinPrefix = data[1] >> 7;
  p.repeatPrefix = data[2] & 0x7F;
  p.useRepeat = (data[2] >> 7) == 0 ? 1 : 0;
  std::size_t n = size - 3;
  if (n > 1024) n = 1024;  // the longest field a long packet carries
  std::memcpy(ch.link.packetBuffer + 4, data + 3, n);
  ch.link.rxDataLen = static_cast<std::int32_t>(n);
  ch.progress.currentBytes.store(0);
  if (!ch.xfer.fileHandle.open && !platform::createForWrite(ch.xfer.fileHandle, "/dev/null")) return 0;
  if (!kermit::kermitDecodeData(ch)) __builtin_trap();  // the null device takes everything
  // A repeat count is at most 255, so no more than that many bytes per
  // field character.
  if (ch.progress.currentBytes.load() < 0 ||
      ch.progress.currentBytes.load() > static_cast<std::int32_t>(n) * 255)
    __builtin_trap();
  return 0;
}
