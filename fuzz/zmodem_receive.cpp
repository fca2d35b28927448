// The ZModem receiver end to end: headers, information and data subpackets
// from the line, files created and written in the folder. No file can grow
// beyond the bytes that came in.
#include "fuzz/receiver_run.h"
#include "protocols/routines.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::ReceiveFolder folder;
  Channel& ch = fuzzing::downloadChannel(folder, 5, "");
  fuzzing::feedArrivals(data, size);
  zmodemReceive(ch);
  fuzzing::endDownload(ch);
  if (static_cast<std::size_t>(ch.progress.currentBytes.load()) > size) __builtin_trap();
  folder.empty(size + 1);
  return 0;
}
