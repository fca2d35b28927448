// The XModem-family receiver end to end: blocks assembled from the line in
// whatever pieces the input gives, checked, held back, trimmed and written.
// The first byte chooses the protocol (0 to 4). No file can grow beyond the
// bytes that came in, and a file reported complete holds what was counted.
#include "fuzz/receiver_run.h"
#include "protocols/routines.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static fuzzing::ReceiveFolder folder;
  Channel& ch = fuzzing::downloadChannel(folder, static_cast<std::uint8_t>(data[0] % 5), "received.bin");
  fuzzing::feedArrivals(data + 1, size - 1);
  xmodemReceive(ch);
  fuzzing::endDownload(ch);
  if (static_cast<std::size_t>(ch.progress.currentBytes.load()) > size) __builtin_trap();
  // A single file reported complete holds exactly the bytes counted.
  if (ch.xfer.xferStatus.load() == kXferComplete && ch.xferSettings.protocol <= 2) {
    struct stat st;
    if (stat((folder.path() + "/received.bin").c_str(), &st) != 0 || st.st_size != ch.progress.currentBytes.load()) {
      __builtin_trap();
    }
  }
  folder.empty(size);
  return 0;
}
