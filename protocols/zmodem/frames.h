// The ZModem byte and frame layer of one channel: ZDLE escaping, hex and
// binary headers with 16-bit check values, data subpackets and the abort
// sequence. The sender and the receiver are written only against these.
#pragma once

#include <cstdint>

#include "channel/channel.h"

namespace quillon::zmodem {

// Frame types this system sends or acts on.
inline constexpr int kZrqinit = 0;
inline constexpr int kZrinit = 1;
inline constexpr int kZack = 3;
inline constexpr int kZfile = 4;
inline constexpr int kZskip = 5;
inline constexpr int kZabort = 7;
inline constexpr int kZfin = 8;
inline constexpr int kZrpos = 9;
inline constexpr int kZdata = 10;
inline constexpr int kZeof = 11;
inline constexpr int kZchallenge = 14;
inline constexpr int kZcan = 16;

// Frame-end characters of a data subpacket.
inline constexpr std::uint16_t kZcrce = 'h';  // last of the frame, a header follows
inline constexpr std::uint16_t kZcrcg = 'i';  // the frame goes on, no answer
inline constexpr std::uint16_t kZcrcq = 'j';  // the frame goes on, answered with ZACK
inline constexpr std::uint16_t kZcrcw = 'k';  // last of the frame, answered with ZACK

// Results of zReadEscaped and zReadDataSubpacket besides plain bytes.
inline constexpr int kGotFrameEnd = 0x100;  // plus the frame-end character
inline constexpr int kGotCrce = kGotFrameEnd + kZcrce;
inline constexpr int kGotCrcg = kGotFrameEnd + kZcrcg;
inline constexpr int kGotCrcq = kGotFrameEnd + kZcrcq;
inline constexpr int kGotCrcw = kGotFrameEnd + kZcrcw;
inline constexpr int kGotCancel = 272;    // four CAN in a row
inline constexpr int kSubpacketCancel = 16;
inline constexpr int kBad = -1;
inline constexpr int kTimeout = -2;

inline constexpr std::uint8_t kZdle = 0x18;

// The next byte (0..255), XON and XOFF dropped; kTimeout after about a second
// without one (at once when the transfer is being stopped).
int zReadByte(Channel& ch) noexcept;
// True when a byte other than XON or XOFF is waiting, in the read-ahead or
// at the port; never waits. Flow-control bytes it meets are dropped, as
// zReadByte would drop them.
bool zInputWaiting(Channel& ch) noexcept;
// Two lowercase hex digits; kBad when either read timed out or was no such
// digit (that byte stays unread, for the next header).
int zReadHexPair(Channel& ch) noexcept;
// A plain byte, kGotFrameEnd + 'h'..'k', kGotCancel, kBad or kTimeout.
int zReadEscaped(Channel& ch) noexcept;
// The type of a valid header (zHeader holds its bytes), or kBad; one wrong
// byte is consumed per call, so callers loop to skip noise. A byte that
// breaks off a header stays unread (it may start the next one), and only CR
// and LF are taken after a hex header. Five CAN in a row where a header
// should begin (counted across calls, and with the four of a subpacket's
// cancel) are the peer's cancel: kZcan.
int zReadHeader(Channel& ch) noexcept;
// A subpacket into packetBuffer (rxDataLen bytes): kGotCrce..kGotCrcw when its
// check value matched, kSubpacketCancel, kTimeout, or kBad (damage, a
// subpacket longer than packetBuffer, a cancel requested here).
int zReadDataSubpacket(Channel& ch) noexcept;

void zSendHexHeader(Channel& ch) noexcept;
void zSendBinHeader(Channel& ch) noexcept;
// The binary header zSendBinHeader sends, built at out (at most 17 bytes);
// its length.
std::int32_t zBuildBinHeader(Channel& ch, std::uint8_t* out) noexcept;
void zSendEscapedByte(Channel& ch, std::uint8_t c) noexcept;
void zSendEscapedBlock(Channel& ch) noexcept;
// The lead bytes already built at the front of txBuffer (a header) go out
// in the same write, ahead of the subpacket.
void zSendDataSubpacket(Channel& ch, std::int32_t lead = 0) noexcept;

std::uint32_t zHeaderPosition(const Channel& ch) noexcept;
void zSetHeaderPosition(Channel& ch, std::uint32_t value) noexcept;

// Sends a hex header of the given type carrying position (the common answer).
void sendHexHeaderAt(Channel& ch, int type, std::uint32_t position) noexcept;

}  // namespace quillon::zmodem
