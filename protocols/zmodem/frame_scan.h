// The ZModem frame readers without I/O: a header scanner and a data
// subpacket scanner that take the bytes at hand, keep what they need between
// calls in a small state of their own, and say what they found and how many
// bytes they took. frames.cpp feeds them from a channel's read-ahead and
// does the waiting; tests and fuzzers feed them from memory.
#pragma once

#include <cstdint>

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

inline constexpr std::uint8_t kZdle = 0x18;
// CAN in a row where a header should begin that are the peer's cancel; a
// subpacket's cancel takes four of them.
inline constexpr std::uint8_t kCancelRun = 5;
inline constexpr std::uint8_t kSubpacketCancelRun = 4;

// --- Headers -----------------------------------------------------------------

enum class HeaderFound : std::uint8_t {
  header,    // a sound header: type and data in the scanner
  bad,       // no header: one wrong byte taken, a byte that breaks a header off left, a check value that does
             // not match, or a run of CAN still short of five
  cancel,    // five CAN in a row where a header should begin: the peer's cancel
  needMore,  // every byte taken and the header not yet decided
};
struct HeaderScan {
  HeaderFound found;
  std::int32_t used;  // bytes taken; a byte that breaks a header off is not among them
  bool wait;          // needMore: wait for the next byte; false inside a run of CAN, where only bytes already
                      // waiting count and the line's silence ends the run at once
};
// What the header scanner keeps between calls. A result other than needMore
// leaves it ready for the next header, with cancelRun carried on.
struct HeaderScanner {
  std::uint8_t cancelRun = 0;  // CAN in a row so far where a header should begin (four after a subpacket's cancel)
  std::uint8_t type = 0;       // the header found
  std::uint8_t data[4] = {};   // ZP0..ZP3 (or ZF3..ZF0)
  std::uint8_t phase = 0;      // where in a header the bytes so far have led (0: none begun)
  std::uint8_t count = 0;      // digits, bytes or line ends of the current phase
  std::uint8_t zdles = 0;      // ZDLE of the escape under way in a binary header
  // The header found had a 32-bit check value (binary, ZDLE 'C'): the
  // subpackets of its frame carry one too.
  bool crc32 = false;
  std::uint8_t raw[9] = {};    // type, four data bytes and the check value as they came

  bool idle() const noexcept { return phase == 0; }
};
// Looks for one header in length bytes, going on from where the scanner
// stands: hex with a 16-bit check value, binary with a 16-bit or a 32-bit
// one, whatever the receiver offered (some senders use 32 bits regardless). XON and XOFF (with the high bit or without) are dropped wherever
// they stand. lineSilent says the line stayed silent through one wait for a
// byte after these bytes: the scanner then goes on as a reader that got no
// byte there does (a header cut short is bad, a hex header is complete
// without its CR and LF, each of the two bytes after the "rz" lead-in's 'r'
// may be missing), and it may still need more after it.
HeaderScan scanHeader(HeaderScanner& s, const std::uint8_t* bytes, std::int32_t length,
                      bool lineSilent = false) noexcept;

// --- Data subpackets ---------------------------------------------------------

enum class SubpacketFound : std::uint8_t {
  end,       // a subpacket whose check value matched: frameEnd says how it ended
  bad,       // damaged, an escape no sender makes, or longer than the output holds
  cancel,    // four CAN in a row: the peer's cancel, which a fifth where the next header begins completes
  needMore,  // every byte taken and the subpacket not yet whole
};
struct SubpacketScan {
  SubpacketFound found;
  std::int32_t used;
};
// What the subpacket scanner keeps between calls; a fresh one for each
// subpacket, told whether its frame's header had a 32-bit check value.
struct SubpacketScanner {
  bool crc32 = false;           // the check value is CRC-32 (four bytes, low first), else CRC-16 (two, high first)
  std::int32_t length = 0;      // bytes decoded into the output so far
  std::uint32_t crc = 0;        // the check register over them (and the frame end, once it came), kept so that
                                // zero is the start for either kind
  std::uint8_t phase = 0;       // data, then the check bytes
  std::uint8_t zdles = 0;       // ZDLE of the escape under way
  std::uint8_t frameEnd = 0;    // 'h'..'k', once it came
  std::uint8_t checkCount = 0;  // check bytes so far
  std::uint32_t check = 0;      // and their value
  std::uint8_t cancelRun = 0;   // four when a cancel was met (also inside the check value): the header
                                // scanner's count goes on from it
};
// Decodes the subpacket in length bytes into out (capacity bytes), going on
// from where the scanner stands. XON and XOFF are dropped wherever they
// stand; nothing is stored at or past out + capacity. A line that stays
// silent in the middle of a subpacket is the caller's time-out.
SubpacketScan scanSubpacket(SubpacketScanner& s, const std::uint8_t* bytes, std::int32_t length, std::uint8_t* out,
                            std::int32_t capacity) noexcept;

// Whether the data of a subpacket whose 16-bit check value matched holds a
// subpacket end of its own: a ZCRCG or ZCRCQ byte and then the check value
// of everything up to it. A line that loses the ZDLE of such a frame end
// runs two subpackets into one, and the pair passes the check (the register
// is back at zero after a subpacket's own check bytes); nothing else tells
// the pair from data that holds those bytes by chance. 32-bit check values
// do not pass such a pair.
bool holdsFrameEnd(const std::uint8_t* data, std::int32_t count) noexcept;

// The CRC-32 of ZModem's 32-bit frames (the common one: reflected, from all
// ones, sent inverted and low byte first), over a whole buffer.
std::uint32_t crc32(const std::uint8_t* data, std::int32_t count) noexcept;

}  // namespace quillon::zmodem
