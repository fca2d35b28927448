// The ZModem byte and frame layer of one channel: ZDLE escaping, hex and
// binary headers with 16-bit check values, data subpackets and the abort
// sequence. The sender and the receiver are written only against these.
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "protocols/wire/zmodem.h"

namespace quillon::zmodem {

// Results of zReadDataSubpacket.
inline constexpr int kGotFrameEnd = 0x100;  // plus the frame-end character
inline constexpr int kGotCrce = kGotFrameEnd + kZcrce;
inline constexpr int kGotCrcg = kGotFrameEnd + kZcrcg;
inline constexpr int kGotCrcq = kGotFrameEnd + kZcrcq;
inline constexpr int kGotCrcw = kGotFrameEnd + kZcrcw;
inline constexpr int kSubpacketCancel = 16;
inline constexpr int kBad = -1;
inline constexpr int kTimeout = -2;

// The next byte (0..255), XON and XOFF dropped; kTimeout after about a second
// without one (at once when the transfer is being stopped).
int zReadByte(Channel& ch) noexcept;
// True when a byte other than XON or XOFF is waiting, in the read-ahead or
// at the port; never waits. Flow-control bytes it meets are dropped, as
// zReadByte would drop them.
bool zInputWaiting(Channel& ch) noexcept;
// The type of a valid header (zHeader holds its bytes), or kBad: scanHeader
// over the read-ahead, waiting about a second for each byte it still needs
// (a header cut short by that silence is bad). One wrong byte is consumed
// per call, so callers loop to skip noise; a byte that breaks off a header
// stays unread (it may start the next one). Five CAN in a row where a
// header should begin (counted across calls in cancelRun, and with the four
// of a subpacket's cancel) are the peer's cancel: kZcan; the rest of a run
// already at hand is taken at once, without a wait.
int zReadHeader(Channel& ch) noexcept;
// A subpacket into zmodem.subpacket (rxDataLen bytes), by scanSubpacket over
// the read-ahead, with the kind of check value the last header read had:
// kGotCrce..kGotCrcw when its check value matched, kSubpacketCancel,
// kTimeout (about a second without a byte), or kBad (damage, a subpacket
// longer than 8 KiB, a cancel requested here).
int zReadDataSubpacket(Channel& ch) noexcept;

// Sends header as a hex header; as a binary header, built whole and handed
// over in one write.
void zSendHexHeader(Channel& ch, const Header& header) noexcept;
void zSendBinHeader(Channel& ch, const Header& header) noexcept;
// The binary header zSendBinHeader sends, built at out (at most 17 bytes);
// its length.
std::int32_t zBuildBinHeader(Channel& ch, const Header& header, std::uint8_t* out) noexcept;
// Sends a hex header of the given type carrying position (the common answer).
void sendHexHeaderAt(Channel& ch, int type, std::uint32_t position) noexcept;

void zSendEscapedByte(Channel& ch, std::uint8_t c) noexcept;
// The count bytes of data, escaped.
void zSendEscapedBlock(Channel& ch, const std::uint8_t* data, std::int32_t count) noexcept;

// A data subpacket to send: its bytes and the frame end that closes it.
struct Subpacket {
  const std::uint8_t* data;
  std::int32_t count;
  std::uint8_t frameEnd;  // kZcrce, kZcrcg, kZcrcq or kZcrcw
};
// Sends the subpacket; the lead bytes already built at the front of
// txBuffer (a header) go out in the same write, ahead of it.
void zSendDataSubpacket(Channel& ch, const Subpacket& subpacket, std::int32_t lead = 0) noexcept;
// True when a subpacket of count data bytes, escaped at the worst, fits in
// txBuffer behind lead bytes with its trailer.
bool zSubpacketFits(std::int32_t count, std::int32_t lead) noexcept;
// Builds the subpacket in txBuffer behind the lead bytes, as
// zSendDataSubpacket sends it when it fits; the whole length. Sends nothing.
std::int32_t zBuildDataSubpacket(Channel& ch, const Subpacket& subpacket, std::int32_t lead) noexcept;

// The position the last header read carries.
std::uint32_t zHeaderPosition(const Channel& ch) noexcept;

}  // namespace quillon::zmodem
