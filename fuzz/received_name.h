// What every receiver's name step must give, whatever a sender offers: the
// file goes directly into workDir under the offered name with its folder
// and drive separators dropped, or it is refused, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "channel/channel.h"

namespace quillon::fuzzing {

// workDir becomes "/" and then 'w' up to the given length (1 to 99), so the
// path built from it meets its bound at every name length.
inline std::size_t setFolderOfLength(Channel& ch, std::uint8_t choice) {
  std::size_t length = 1 + choice % 99;
  char* dir = ch.xferSettings.workDir;
  dir[0] = '/';
  std::memset(dir + 1, 'w', length - 1);
  dir[length] = '\0';
  return length;
}

// The bytes before the first NUL (or the end) without ':', '\' and '/'.
inline std::string withoutSeparators(const std::uint8_t* field, std::size_t length) {
  std::string name;
  for (std::size_t i = 0; i < length && field[i] != 0; ++i) {
    if (field[i] != ':' && field[i] != '\\' && field[i] != '/') name.push_back(static_cast<char>(field[i]));
  }
  return name;
}

// The step accepted the name exactly when it is a plain name that fits the
// name's field (99 characters) and the path (199); then pathScratch is
// workDir, '/', and that name, and kept (the name the receiver keeps) is it.
inline void checkNameStep(const Channel& ch, bool accepted, const std::string& expected, const char* kept) {
  std::string dir = ch.xferSettings.workDir;
  bool plain = !expected.empty() && expected != "." && expected != ".." && expected.size() <= 99 &&
               dir.size() + 1 + expected.size() < sizeof ch.xfer.pathScratch;
  if (accepted != plain) __builtin_trap();
  if (strnlen(ch.xfer.pathScratch, sizeof ch.xfer.pathScratch) >= sizeof ch.xfer.pathScratch) __builtin_trap();
  if (!accepted) return;
  if (ch.xfer.pathScratch != dir + "/" + expected) __builtin_trap();
  if (expected != kept) __builtin_trap();
}

}  // namespace quillon::fuzzing
