// Where the modems come from on POSIX systems: the library's line provider
// reads them from its modems file.
#include <cstdlib>

#include "modem_cmd.h"

namespace quillon::cli {

std::string modemListSource() {
  const char* file = std::getenv("QUILLON_MODEMS_FILE");
  std::string path = file != nullptr && *file != '\0' ? file : "/etc/quillon/modems.conf";
  return "the modems are the lines of " + path + ", one \"name = port\" for each Hayes modem on a serial port";
}

}  // namespace quillon::cli
