// Where the modems come from on Windows: Windows Telephony's data modems.
#include "modem_cmd.h"

namespace quillon::cli {

std::string modemListSource() {
  return "the modems are the data modems Windows Telephony lists, under Phone and Modem in the Control Panel";
}

}  // namespace quillon::cli
