// The packet layer of the Kermit engine: packets out to the port and in
// from it, the data fields from the file, and the Send-Init exchange on the
// channel's parameters. How each looks on the wire is protocols/wire/kermit.h;
// everything here works on one channel's own buffers, on its worker thread.
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "protocols/wire/kermit.h"

namespace quillon::kermit {

// The long-packet maximum a channel announces (fields 11 and 12).
std::int32_t longMaxLen(const Channel& ch) noexcept;

// Pads (if any), then the packet whose data are packetBuffer[0 .. n-1];
// the packet is kept for kermitResendPacket.
void kermitSendPacket(Channel& ch, std::uint8_t type, std::int32_t seq, std::int32_t n) noexcept;
// Discards waiting input and sends the kept packet again, without pads.
void kermitResendPacket(Channel& ch) noexcept;
// One packet into packetBuffer (data from offset 4): true with rxType,
// rxSeq and rxDataLen set; false (rxType 'Q') on silence, damage, a cut,
// an extended-length packet, a LEN below 3, or a line that never brings a
// MARK within about a second or 3000 bytes.
bool kermitReceivePacket(Channel& ch) noexcept;

// The next data field from the file into packetBuffer from offset 0. False
// (nothing more encoded) when the next byte has its high bit set and the
// line cannot carry it: fewer than 8 data bits or parity, and no 8th-bit
// prefixing agreed.
bool kermitEncodeData(Channel& ch) noexcept;
// The line loses the high bit of a byte (fewer than 8 data bits or parity)
// and no 8th-bit prefixing was agreed to carry it.
bool highBitLost(const Channel& ch) noexcept;
void kermitSetDefaults(Channel& ch) noexcept;
// Fields 0 to 9 of this side's Send-Init into packetBuffer, and 10 to 12
// when the last received packet had 13 data characters; the count written.
std::int32_t kermitBuildSendInit(Channel& ch) noexcept;
// The peer's Send-Init from the last received packet. Fields the peer did
// not send keep their defaults; maxLen is held to what a normal packet
// can be.
void kermitParseSendInit(Channel& ch) noexcept;
void kermitNegotiate(Channel& ch) noexcept;

// The longest plain-text field this side sends: at most 90, and no more
// than the peer's maxLen allows when it announced room for any.
std::int32_t plainFieldLimit(const Channel& ch) noexcept;

}  // namespace quillon::kermit
