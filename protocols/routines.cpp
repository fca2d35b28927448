/*
 * Picks the constant send, receive and cancel set for a protocol code; the returned reference
 * stays valid throughout the run.
 */
#include "protocols/routines.h"

namespace quillon::protocols {
namespace {

// All three routines share one signature, so swapped entries would still compile.
constexpr transfer::ProtocolRoutines kXmodemFamily{xmodemSend, xmodemReceive, sendCancel};
constexpr transfer::ProtocolRoutines kZmodemRoutines{zmodemSend, zmodemReceive, zSendAbort};
constexpr transfer::ProtocolRoutines kKermitRoutines{kermitSend, kermitReceive, kermitSendCancel};

}  // namespace

const transfer::ProtocolRoutines& routinesFor(std::uint8_t protocol) noexcept {
  // Relies on no other protocol having a code at or below kYmodemG.
  if (protocol <= kYmodemG) return kXmodemFamily;
  return protocol == kZmodem ? kZmodemRoutines : kKermitRoutines;
}

}  // namespace quillon::protocols
