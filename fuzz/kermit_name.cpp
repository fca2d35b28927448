// The Kermit receiver's name step: the file header's data field taken into
// the received name and the path, as the receiver does before it creates
// the file. The first byte chooses the folder's length.
#include "fuzz/fake_line.h"
#include "fuzz/received_name.h"
#include "protocols/kermit/engine.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Channel& ch = fuzzing::freshChannel();
  fuzzing::setFolderOfLength(ch, data[0]);
  // The longest field a long packet carries.
  std::size_t n = size - 1 < 1024 ? size - 1 : 1024;
  std::memcpy(ch.link.packetBuffer + 4, data + 1, n);
  ch.link.rxDataLen = static_cast<std::int32_t>(n);
  bool accepted = kermit::kermitAcceptFileName(ch);
  fuzzing::checkNameStep(ch, accepted, fuzzing::withoutSeparators(data + 1, n), ch.kermit.rxFileName);
  if (ch.progress.fileSize < 0) __builtin_trap();
  return 0;
}
