// The serial port as the engine needs it. Each backend maps these calls onto
// its own services; the observable behaviour is the same on both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native_types.h"

namespace quillon::platform {

struct LineSettings {
  std::uint32_t baudRate;
  std::uint8_t byteSize;
  std::uint8_t stopBits;     // 0 one, 1 one and a half, 2 two
  std::uint8_t parity;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::uint8_t flowControl;  // 1 XON/XOFF characters, 2 RTS/CTS, other: as read
};

// input: bytes wait to be read; room: the port takes more bytes; gone: the
// line is gone (see lineGone).
enum class WaitResult { input, room, stopped, timedOut, gone };

// Writes the path that opens portName into out (capacity bytes, NUL-terminated).
//
// POSIX only: the port name "-" (kStandardStreamsName) is the process's own
// standard input and output, the line of a program that a terminal program
// or a remote shell runs as its transfer helper. The two may be a terminal,
// pipes or sockets. Only a terminal gets termios settings, and only raw
// mode: its speed, character format and flow settings stay as the program
// that made the connection set them. Whatever the port changed on them is
// put back when it closes, and an end of file on a pipe or socket counts as
// the line gone.
inline constexpr char kStandardStreamsName[] = "-";
void buildDevicePath(char* out, std::size_t capacity, const char* portName);

// The opening steps, in the order the port layer takes them. A handle that
// was opened stays held after a later step fails; closePort releases it.
bool openDevice(SerialPort& port, const char* devicePath);
bool setTimeouts(SerialPort& port);
bool configure(SerialPort& port, const LineSettings& settings);
void setQueueSizes(SerialPort& port);
bool setEventMask(SerialPort& port);
bool ensureIoEvent(SerialPort& port);

// Releases whatever the port holds (an open handle, or nothing). Bytes
// handed over get a moment to leave first, as long as the line takes them.
void closePort(SerialPort& port);

// True once the device is gone or the line was closed under the port (an
// adapter pulled out, a hang-up, the far end of a pty closed): no byte will
// pass again until the port is opened anew. Every call below may find it.
bool lineGone(const SerialPort& port);

// Bytes waiting in the input queue; 0 when nothing is held or the query fails.
std::int32_t inputCount(SerialPort& port);
// The bytes the system holds in the input queue, and nothing more: it moves
// no byte and touches nothing of the port's own reads and writes, so another
// thread may ask while a transfer's worker uses the port.
std::int32_t queuedInputCount(const SerialPort& port);
// Reads at most max of the bytes already waiting, at once; the count read.
std::uint32_t readWaiting(SerialPort& port, std::uint8_t* buffer, std::uint32_t max);
// Hands over as many of count bytes as the port takes now, without waiting:
// to the line, or into the port's own buffer behind what waits there. The
// count taken; those bytes go out in order and the caller's buffer is free.
// Fewer than count only while the line does not take bytes (flow control, a
// slow or paused receiver) or once it is gone; nothing taken is dropped
// except by dropUnsentWrites or discardUnsent.
std::uint32_t writeSome(SerialPort& port, const std::uint8_t* data, std::uint32_t count);
// Waits until the port takes more bytes (room), stop is set, the line is
// gone, or ms milliseconds of engine time pass. stop may be null. Bytes
// already taken keep moving meanwhile.
WaitResult waitForRoom(SerialPort& port, struct Event* stop, std::uint32_t ms);
// Waits until every byte handed over has left, giving up when the line
// takes nothing for ms milliseconds; the end of a transfer calls it so that
// its last bytes are not lost with the thread that wrote them.
void finishWrites(SerialPort& port, std::uint32_t ms);
// Forgets the bytes in the port's own buffer: what is dropped so would
// otherwise go out with whatever port call comes next.
void dropUnsentWrites(SerialPort& port);
// Forgets every byte handed over that the line has not taken yet, in the
// port's own buffer and in the system's output queue: a stopped transfer's
// stream must not go out once a paused line moves again.
void discardUnsent(SerialPort& port);
void purgeInput(SerialPort& port);
// A control-line function code (1 SETXOFF .. 9 CLRBREAK); false if refused.
bool escapeFunction(SerialPort& port, std::uint32_t code);
// Modem-status bits 0x10 CTS, 0x20 DSR, 0x40 RING, 0x80 RLSD.
bool modemStatus(SerialPort& port, std::uint32_t& bits);

// Waits until input is waiting, stop is set, the line is gone, or at most
// ms milliseconds of engine time pass. stop may be null. A caller that knows it needs atLeast
// bytes before it can act says so: the wait then ends on input only once
// that many (at most kWakeCountLimit, which each backend's native_types.h
// sets) are waiting, so a block arriving in small pieces costs one wake-up,
// not one per piece. Fewer may be waiting when it ends by time.
WaitResult waitForInput(SerialPort& port, struct Event* stop, std::uint32_t ms, std::uint32_t atLeast = 1);

}  // namespace quillon::platform
