#pragma once

#include <cstdlib>
#include <string_view>

namespace quillon::testing {

// Whether the long form of a table is wanted: the 30 s pauses, every seed
// of a soak, the widest tables. scripts/soak.sh sets QUILLON_SOAK=1; CI
// runs the short form (the 2 and 10 s pauses, a few runs), which must still
// show each fault the table is there for. Only "1" asks for it, so
// QUILLON_SOAK=0 left in an environment does not.
inline bool soakRequested() {
  const char* value = std::getenv("QUILLON_SOAK");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace quillon::testing
