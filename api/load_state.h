// For the test programs only (they link this beside the engine; the library
// module does not contain it): what a test left in use, and the way back to
// the state of a fresh load, so that each test starts from that state
// whatever ran before it in the same process.
#pragma once

#include <cstdint>

namespace quillon::api {

struct InUse {
  std::uint8_t transfers;  // bit n: channel n's transfer still runs
  std::uint8_t ports;      // bit n: channel n's port is open
  bool telephony;          // the telephony session is open
};

InUse inUse() noexcept;

// Ends whatever is still in use the way the exports end it (the transfer
// stopped, the port closed, the telephony session closed) and puts every
// channel, the telephony session and engine time back as they are at load.
// Only the handles the library makes once and keeps (each channel's stop
// event) stay: a fresh load would make them again on first use.
void resetToLoadState() noexcept;

}  // namespace quillon::api
