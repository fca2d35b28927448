// What a ZModem sender or receiver puts on the line: the escaping, hex and
// binary headers, and data subpackets.
#include <array>

#include "protocols/wire/check.h"
#include "protocols/wire/zmodem.h"

namespace quillon::zmodem {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// How the escaping rule treats each byte value: sent as it is, escaped,
// or escaped only after a byte whose low seven bits are '@'. One table for
// a receiver that asks for every control character to be escaped, one for
// the rest.
enum Escape : std::uint8_t { kPlain, kEscaped, kAfterAt };

constexpr std::array<std::uint8_t, 256> makeEscapeTable(bool allControls) {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if ((c & 0x60) != 0) {
      table[c] = kPlain;
    } else if (allControls || c == 0x10 || c == 0x11 || c == 0x13 || c == 0x18 || c == 0x90 || c == 0x91 ||
               c == 0x93) {
      table[c] = kEscaped;
    } else {
      table[c] = (c & 0x7F) == 0x0D ? kAfterAt : kPlain;
    }
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kEscapeAll = makeEscapeTable(true);
constexpr std::array<std::uint8_t, 256> kEscapeSome = makeEscapeTable(false);

void putHex(std::uint8_t* out, std::uint8_t value) {
  out[0] = static_cast<std::uint8_t>(kHexDigits[value >> 4]);
  out[1] = static_cast<std::uint8_t>(kHexDigits[value & 0x0F]);
}

// CRC-16 of the type byte and the four header bytes.
std::uint16_t headerCrc(const Header& h) {
  const std::uint8_t bytes[5] = {h.type, h.data[0], h.data[1], h.data[2], h.data[3]};
  return wire::crc16(bytes, 5);
}

}  // namespace

std::int32_t escape(Escaping& e, const std::uint8_t* in, std::int32_t count, std::uint8_t* out) noexcept {
  const std::uint8_t* table = e.allControls ? kEscapeAll.data() : kEscapeSome.data();
  std::uint8_t last = e.last;
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t c = in[i];
    std::uint8_t kind = table[c];
    if (kind == kPlain || (kind == kAfterAt && (last & 0x7F) != 0x40)) {
      out[n++] = c;
      last = c;
    } else {
      out[n++] = kZdle;
      last = static_cast<std::uint8_t>(c ^ 0x40);
      out[n++] = last;
    }
  }
  e.last = last;
  return n;
}

std::int32_t buildHexHeader(const Header& h, std::uint8_t* out) noexcept {
  out[0] = '*';
  out[1] = '*';
  out[2] = kZdle;
  out[3] = 'B';
  putHex(out + 4, h.type);
  for (int i = 0; i < 4; ++i) putHex(out + 6 + 2 * i, h.data[i]);
  std::uint16_t crc = headerCrc(h);
  putHex(out + 14, static_cast<std::uint8_t>(crc >> 8));
  putHex(out + 16, static_cast<std::uint8_t>(crc & 0xFF));
  out[18] = 0x0D;
  out[19] = 0x8A;
  std::int32_t length = 20;
  if (h.type != kZfin && h.type != kZack) out[length++] = kXon;
  return length;
}

std::int32_t buildBinHeader(Escaping& e, const Header& h, std::uint8_t* out) noexcept {
  out[0] = '*';
  out[1] = kZdle;
  out[2] = 'A';
  std::uint16_t crc = headerCrc(h);
  const std::uint8_t bytes[7] = {h.type,    h.data[0], h.data[1], h.data[2], h.data[3],
                                 static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc & 0xFF)};
  return 3 + escape(e, bytes, 7, out + 3);
}

std::int32_t buildSubpacket(Escaping& e, const std::uint8_t* data, std::int32_t count, std::uint8_t frameEnd,
                            std::uint8_t* out) noexcept {
  e.last = 0;
  std::int32_t length = escape(e, data, count, out);
  std::uint16_t crc = wire::crc16Run(0, data, count);
  crc = static_cast<std::uint16_t>(wire::crc16Step(crc, frameEnd));
  out[length++] = kZdle;
  out[length++] = frameEnd;
  const std::uint8_t check[2] = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc & 0xFF)};
  length += escape(e, check, 2, out + length);
  if (frameEnd == kZcrcw) out[length++] = kXon;
  return length;
}

}  // namespace quillon::zmodem
