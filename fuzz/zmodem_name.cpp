// The ZModem receiver's name step: the ZFILE information subpacket taken
// into the current file's name and the path, as the receiver does before it
// creates the file. The first byte chooses the folder's length.
#include "fuzz/fake_line.h"
#include "fuzz/received_name.h"
#include "protocols/zmodem/file_info.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Channel& ch = fuzzing::freshChannel();
  fuzzing::setFolderOfLength(ch, data[0]);
  std::size_t n = size - 1 < static_cast<std::size_t>(kZmodemMaxSubpacket) ? size - 1 : static_cast<std::size_t>(kZmodemMaxSubpacket);
  std::memcpy(ch.zmodem.subpacket, data + 1, n);
  ch.link.rxDataLen = static_cast<std::int32_t>(n);
  bool accepted = zmodem::zAcceptFileInfo(ch);
  char kept[100];
  ch.progress.currentFileName.copyOut(kept);
  fuzzing::checkNameStep(ch, accepted, fuzzing::withoutSeparators(data + 1, n), kept);
  if (ch.progress.fileSize < 0) __builtin_trap();
  return 0;
}
