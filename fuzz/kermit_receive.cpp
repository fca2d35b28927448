// The Kermit receiver end to end: packets from the line, Send-Init
// negotiated, files created, data decoded and written. A repeat count turns
// three characters into at most 94 bytes, which bounds any file.
#include "fuzz/receiver_run.h"
#include "protocols/routines.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::ReceiveFolder folder;
  Channel& ch = fuzzing::downloadChannel(folder, 6, "");
  fuzzing::feedArrivals(data, size);
  kermitReceive(ch);
  fuzzing::endDownload(ch);
  std::uint64_t bound = static_cast<std::uint64_t>(size) * 32 + 1;
  if (static_cast<std::uint64_t>(ch.progress.currentBytes.load()) > bound) __builtin_trap();
  folder.empty(bound);
  return 0;
}
