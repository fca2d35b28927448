// Byte-level operations every protocol engine uses to reach the port and the
// transfer file. They act on one channel's own buffers only and never write
// the feedback text. A worker whose transfer is being stopped by the
// application hands nothing more to the port or the file.
#pragma once

#include <cstdint>
#include <span>

#include "channel/channel.h"

namespace quillon::link {

using Bytes = std::span<const std::uint8_t>;
// The first count bytes of one of the channel's buffers (no more than it
// holds; none for a count of 0 or less).
inline Bytes head(const std::uint8_t (&buffer)[kBufferSize], std::int32_t count) noexcept {
  std::int32_t n = count <= 0 ? 0 : count > kBufferSize ? kBufferSize : count;
  return {buffer, static_cast<std::size_t>(n)};
}

void purgeInput(Channel& ch) noexcept;
// Bytes waiting; 0 while the port is not open.
std::int32_t inputCount(Channel& ch) noexcept;
// Reads up to n waiting bytes (at most 3000) into rxScratch from its start;
// rxScratch keeps its old bytes where nothing new came. The count read.
std::int32_t readNow(Channel& ch, std::int32_t n) noexcept;
// Reads up to count waiting bytes into rxChunk at offset; the count read.
std::int32_t readChunk(Channel& ch, std::int32_t offset, std::int32_t count) noexcept;
// Hands the bytes to the port. On the worker a
// line that takes nothing for now (flow control, a slow or paused receiver)
// is waited for as for the peer: the watchdog's ticks run, a stop ends the
// wait, and at the sixth flag the write is abandoned and the transfer gives
// up, so the peer never gets a stream with a hole in it. Elsewhere (raw
// data, a stop's cancel sequence) the wait is bounded by 500 ms.
void transmit(Channel& ch, Bytes bytes) noexcept;
// Forgets what was handed to the port and has not left yet (the port's own
// buffer and the system's output queue): for a peer that has asked for
// something else, to which that stream is only noise in front of the answer.
void discardUnsent(Channel& ch) noexcept;
// Hands the bytes to the port, waiting for the line until deadline (engine
// time) at most; the count it took.
std::uint32_t transmitUntil(Channel& ch, Bytes bytes, std::uint64_t deadline) noexcept;

// The transfer file: reads up to count bytes into data (the count read, 0
// at the end or on a fault); writes count bytes from data (the count
// written; nothing once the application is stopping the transfer).
std::int32_t readFile(Channel& ch, std::uint8_t* data, std::int32_t count) noexcept;
std::int32_t writeFile(Channel& ch, const std::uint8_t* data, std::int32_t count) noexcept;
// The same on one of the channel's buffers, at offset (no further than its
// end).
std::int32_t readFileBlock(Channel& ch, std::uint8_t (&buffer)[kBufferSize], std::int32_t offset,
                           std::int32_t count) noexcept;
std::int32_t writeFileBlock(Channel& ch, const std::uint8_t (&buffer)[kBufferSize], std::int32_t offset,
                            std::int32_t count) noexcept;
// Decimal digits of a non-negative value and a NUL (at least 11 bytes); the
// number of digits.
std::int32_t formatDecimal(char* text, std::int32_t value) noexcept;

// The read-ahead of the byte readers (ZModem, Kermit): rxChunk holds what
// the last read took, rxPos the next byte to deliver.
// XON and XOFF, with the high bit or without.
constexpr bool isFlowControl(std::uint8_t b) { return b == 0x11 || b == 0x13 || b == 0x91 || b == 0x93; }

struct ReadAhead {
  std::int32_t chunkLimit;  // the most one read takes
  bool dropFlowControl;     // XON and XOFF (with the high bit or without) are dropped wherever they stand
};
inline constexpr std::int32_t kNoByte = -1;
// The next byte (0..255), also left in rxScratch[0]; kNoByte after about a
// second without one, at once when the routine must end. When the
// read-ahead is used up it waits for input (not for a clock tick) and takes
// all the port has, up to the chunk limit, in one read; a reader that needs
// atLeast bytes before it can act wakes once for them (a wait that ends by
// time still takes what came).
std::int32_t readAheadByte(Channel& ch, const ReadAhead& how, std::uint32_t atLeast = 1) noexcept;
// Waits until deadline (engine time) at most for input and adds what came,
// up to the chunk limit, behind the bytes still unread (moved to the front
// of rxChunk). False when nothing came, or the routine must end.
bool fillReadAhead(Channel& ch, const ReadAhead& how, std::uint32_t atLeast, std::uint64_t deadline) noexcept;
// The deadline of a wait for the next byte: about a second from now.
std::uint64_t byteDeadline() noexcept;
// True when a byte is waiting, in the read-ahead or at the port; never
// waits. Dropped bytes it meets are dropped, as readAheadByte would.
bool readAheadWaiting(Channel& ch, const ReadAhead& how) noexcept;

// The waiting loops' "sleep 10 ms": returns at once when input is waiting,
// a stop is requested or the line is gone, else after at most ms. A reader
// that needs atLeast bytes before it can act may say so (see
// platform::waitForInput).
platform::WaitResult waitForInput(Channel& ch, std::uint32_t ms, std::uint32_t atLeast = 1) noexcept;
// A pause that only a stop request (or a line gone) cuts short.
void pause(Channel& ch, std::uint32_t ms) noexcept;
// The worker must return: the application is stopping the transfer, or the
// line is gone.
bool stopRequested(const Channel& ch) noexcept;
// The application is stopping the transfer (a line gone does not count):
// what decides whether a finished conversation may still be called complete.
bool applicationStopped(const Channel& ch) noexcept;
// The port's line is gone: the device was removed or the far end closed.
bool lineGone(const Channel& ch) noexcept;

}  // namespace quillon::link
