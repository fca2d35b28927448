// The Kermit receiver's name step: the file header's data field decoded
// and taken into the received name and the path, as the receiver does
// before it creates the file. The first byte chooses the folder's length.
#include <vector>

#include "fuzz/fake_line.h"
#include "fuzz/received_name.h"
#include "protocols/kermit/engine.h"
#include "protocols/kermit/packets.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Channel& ch = fuzzing::freshChannel();
  fuzzing::setFolderOfLength(ch, data[0]);
  // The field is decoded under the prefixes agreed: the second byte chooses
  // whether 8th-bit prefixing and repeat counts are.
  kermit::kermitSetDefaults(ch);
  ch.kermit.params.useBinPrefix = data[1] & 1;
  ch.kermit.params.useRepeat = (data[1] >> 1) & 1;
  // The longest field a normal packet carries.
  std::size_t n = size - 2 < 91 ? size - 2 : 91;
  std::memcpy(ch.link.packetBuffer + 4, data + 2, n);
  ch.link.rxDataLen = static_cast<std::int32_t>(n);
  bool accepted = kermit::kermitAcceptFileName(ch);
  // The name is what the whole field decodes to.
  std::vector<std::uint8_t> decoded(n * kermit::kLongestSequence + kermit::kLongestSequence);
  kermit::Decoded d = kermit::decodeField(ch.kermit.params, data + 2, static_cast<std::int32_t>(n), decoded.data(),
                                          static_cast<std::int32_t>(decoded.size()));
  if (d.full) __builtin_trap();
  fuzzing::checkNameStep(ch, accepted, fuzzing::withoutSeparators(decoded.data(), static_cast<std::size_t>(d.bytes)),
                         ch.kermit.rxFileName);
  if (ch.progress.fileSize < 0) __builtin_trap();
  return 0;
}
