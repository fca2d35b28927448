// Kermit on the wire, without I/O: the parameters both sides agree in the
// Send-Init exchange, packets built and scanned, and the data-field
// encoding (control, 8th-bit and repeat prefixing). The engine
// (protocols/kermit/) does the reading, the waiting and the files.
#pragma once

#include <cstdint>

namespace quillon::kermit {

struct KermitParams {
  std::int32_t maxLen;
  std::int32_t timeout;
  std::int32_t padCount;
  std::uint8_t padChar;
  std::uint8_t eolChar;
  std::uint8_t ctlPrefix;
  std::uint8_t binPrefix;
  std::int32_t useBinPrefix;
  std::uint8_t repeatPrefix;
  std::int32_t useRepeat;
};

inline constexpr std::uint8_t kMark = 0x01;
// The longest plain-text field a normal packet carries (LEN at most 94).
inline constexpr std::int32_t kMaxPlainField = 90;

constexpr std::uint8_t tochar(std::int32_t x) { return static_cast<std::uint8_t>(x + 32); }
constexpr std::int32_t unchar(std::uint8_t c) { return static_cast<std::uint8_t>(c - 32); }
constexpr std::uint8_t ctl(std::uint8_t c) { return static_cast<std::uint8_t>(c ^ 64); }
// The single-character block check of an arithmetic sum (0..63).
constexpr std::int32_t blockCheck1(std::int32_t sum) { return (sum + ((sum & 0xC0) >> 6)) & 0x3F; }

// --- Packets ------------------------------------------------------------------

// MARK, LEN, SEQ, TYPE, n data characters, the check and eol at out (n + 6
// bytes); its length.
std::int32_t buildPacket(std::uint8_t type, std::int32_t seq, const std::uint8_t* data, std::int32_t n,
                         std::uint8_t eol, std::uint8_t* out) noexcept;

// The shortest packet: MARK, LEN, SEQ, TYPE and the check.
inline constexpr std::int32_t kShortestPacket = 5;

enum class Scan {
  packet,    // a sound packet, written to out
  bad,       // no packet: damaged, a LEN below 3 (an extended-length packet), or no MARK within the bytes allowed
  restart,   // a MARK inside the packet begun: the next scan starts at it, as a packet cut short by the line is
             // followed by the peer's repeat of it
  needMore,  // the bytes end before the packet (or its MARK) does
};
struct PacketScan {
  Scan found;
  std::int32_t used;     // bytes taken (needMore: the noise before the MARK; the MARK and what follows stay)
  std::int32_t awaited;  // needMore: how many more bytes the packet needs at the least
};
// Looks for one packet at the front of length bytes, skipping at most
// maxSkip bytes of noise before its MARK. A packet's bytes go to out: MARK,
// LEN - 32 (the character count), SEQ - 32, TYPE, the data (from out + 4, at
// most 91 characters) and a NUL. With 8th-bit prefixing agreed, a data
// packet holding a byte with the high bit is no packet (the one-character
// check lets about one garbled packet in 64 through; a sequence number past
// 63, a type that is no capital letter, or such a byte betrays most of
// those).
PacketScan scanPacket(const std::uint8_t* data, std::int32_t length, std::int32_t maxSkip, bool eighthBitAgreed,
                      std::uint8_t* out) noexcept;

// --- Data fields ----------------------------------------------------------------

// A text (a file name) as a data field under the prefixes in force, into out:
// control characters and the prefix characters quoted, the high bit by the
// 8th-bit prefix when agreed (else with the character), no repeat counts.
// A text that needs no prefix comes out as it is. The field's length, or -1
// when it would be longer than capacity.
std::int32_t encodeText(const KermitParams& p, const std::uint8_t* text, std::int32_t length, std::uint8_t* out,
                        std::int32_t capacity) noexcept;

// A data field filled from a file's bytes, piece by piece.
struct DataField {
  std::int32_t length = 0;     // characters written so far
  std::int32_t fileBytes = 0;  // the file bytes they stand for
};
enum class Filled {
  full,       // the field is longer than the limit: it goes out as it is
  needBytes,  // every byte given is taken: call again with the next ones
  highBit,    // the next byte has its high bit set and the line loses it
};
// Encodes bytes[used .. count - 1] behind the field's characters at out
// (repeat counts within the bytes given, when agreed), until the field is
// longer than limit, the bytes are used up, or (highBitLost: fewer than 8
// data bits or parity, and no 8th-bit prefixing agreed) a byte with the high
// bit comes. used moves past the bytes taken.
Filled encodeData(const KermitParams& p, bool highBitLost, const std::uint8_t* bytes, std::int32_t count,
                  std::int32_t& used, std::uint8_t* out, DataField& field, std::int32_t limit) noexcept;

// The most bytes one sequence of a data field stands for (a repeat count).
inline constexpr std::int32_t kLongestSequence = 255;
struct Decoded {
  std::int32_t fieldUsed;  // characters of the field decoded
  std::int32_t bytes;      // bytes written to out
  bool full;               // out had no room for the next sequence: call again for the rest
};
// Decodes a data field under the agreed prefixes into out (capacity bytes,
// at least kLongestSequence). A field that ends inside a prefix sequence
// yields what came before it.
Decoded decodeField(const KermitParams& p, const std::uint8_t* field, std::int32_t length, std::uint8_t* out,
                    std::int32_t capacity) noexcept;

// --- The Send-Init exchange -------------------------------------------------------

// The defaults of every field, leaving the two agreements (8th-bit
// prefixing, repeat counts) as they are.
void setDefaults(KermitParams& p) noexcept;
// Fields 0 to 9 of this side's Send-Init into out, and 10 to 12 (the long
// packet maximum longMax) when thirteen; the count written.
std::int32_t buildSendInit(const KermitParams& p, bool thirteen, std::int32_t longMax, std::uint8_t* out) noexcept;
// The peer's Send-Init fields (fields characters). Fields the peer did not
// send keep their defaults; maxLen is held to what a normal packet can be.
void parseSendInit(KermitParams& p, const std::uint8_t* field, std::int32_t fields) noexcept;
// What both sides do once they have each other's fields: the 8th-bit prefix
// only as '&' (for the peer's 'Y' or '&'), the repeat prefix only where it
// is a character that may be one.
void negotiate(KermitParams& p) noexcept;
// The longest plain-text field this side sends: at most 90, and no more
// than the peer's maxLen allows when it announced room for any.
std::int32_t plainFieldLimit(const KermitParams& p) noexcept;

}  // namespace quillon::kermit
