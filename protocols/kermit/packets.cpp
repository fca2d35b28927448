#include "protocols/kermit/packets.h"

#include <cstring>

#include "platform/thread.h"
#include "transfer/link.h"
#include "transfer/protocols.h"

namespace quillon::kermit {
namespace {

// How long, and through how many bytes, a packet's MARK is looked for.
constexpr std::uint64_t kMarkSearchMs = 1000;
constexpr std::int32_t kMarkSearchBytes = 3000;

// The read-ahead of the packet reader: up to 1600 bytes a read.
constexpr link::ReadAhead kReadAhead{1600, false};

// The one-character check lets about one garbled packet in 64 through; a
// sequence number past 63, a type that is no capital letter, or a data
// packet holding a character no sender puts there betrays most of those.
// With 8th-bit prefixing agreed no sender puts a byte with the high bit in
// the data; control characters are not judged (a sender may leave some of
// them bare: prefixing is the sender's choice beyond the mark).
bool looksSent(std::uint8_t seq, std::uint8_t type, const std::uint8_t* data, std::int32_t dataLen, bool eighthBit) {
  if (unchar(seq) > 63 || type < 'A' || type > 'Z') return false;
  if (type != 'D' || !eighthBit) return true;
  for (std::int32_t i = 0; i < dataLen; ++i) {
    if (data[i] & 0x80) return false;
  }
  return true;
}

}  // namespace

std::int32_t longMaxLen(const Channel& ch) noexcept { return channelIndex(ch) == 0 ? 80 : 1024; }

PacketScan scanPacket(const std::uint8_t* data, std::int32_t length, std::int32_t maxSkip, bool eighthBitAgreed,
                      std::uint8_t* out) noexcept {
  std::int32_t mark = 0;
  while (mark < length && data[mark] != kMark) {
    if (mark == maxSkip) return {Scan::bad, mark, 0};
    ++mark;
  }
  if (mark == length) return {Scan::needMore, length, kShortestPacket};
  // Until LEN has come the packet is taken to be the shortest one.
  std::int32_t total = kShortestPacket;
  for (std::int32_t at = mark + 1; at < mark + total; ++at) {
    if (at >= length) return {Scan::needMore, mark, mark + total - length};
    std::uint8_t c = data[at];
    if (c == kMark) return {Scan::restart, at, 0};
    if (at == mark + 1) {
      // An extended-length packet (LEN a space) and a LEN below 3 are no
      // packet; what follows is skipped by the next search for a MARK.
      if (unchar(c) < 3) return {Scan::bad, at + 1, 0};
      total = unchar(c) + 2;
    }
  }
  const std::uint8_t* p = data + mark;
  std::int32_t dataLen = total - kShortestPacket;
  std::int32_t sum = link::byteSum(p + 1, 3 + dataLen);
  std::uint8_t seq = p[2];
  std::uint8_t type = p[3];
  if (unchar(p[4 + dataLen]) != blockCheck1(sum) || !looksSent(seq, type, p + 4, dataLen, eighthBitAgreed)) {
    return {Scan::bad, mark + total, 0};
  }
  out[0] = kMark;
  out[1] = static_cast<std::uint8_t>(unchar(p[1]));
  out[2] = static_cast<std::uint8_t>(unchar(seq));
  out[3] = type;
  std::memcpy(out + 4, p + 4, static_cast<std::size_t>(dataLen));
  out[4 + dataLen] = 0;
  return {Scan::packet, mark + total, 0};
}

void kermitSendPacket(Channel& ch, std::uint8_t type, std::int32_t seq, std::int32_t n) noexcept {
  KermitState& k = ch.kermit;
  std::uint8_t* tx = ch.link.txBuffer;
  if (n < 0) n = 0;
  if (n > static_cast<std::int32_t>(sizeof k.savedPacket) - 6) n = static_cast<std::int32_t>(sizeof k.savedPacket) - 6;
  if (k.params.padCount > 0) {
    std::memset(tx, k.params.padChar, static_cast<std::size_t>(k.params.padCount));
    link::transmit(ch, 0, k.params.padCount);
  }
  tx[0] = kMark;
  tx[1] = tochar(n + 3);
  tx[2] = tochar(seq);
  tx[3] = type;
  std::memcpy(tx + 4, ch.link.packetBuffer, static_cast<std::size_t>(n));
  tx[4 + n] = tochar(blockCheck1(link::byteSum(tx + 1, 3 + n)));
  tx[5 + n] = k.params.eolChar;
  link::transmit(ch, 0, n + 6);
  std::memcpy(k.savedPacket, tx, static_cast<std::size_t>(n + 6));
  k.savedLen = n + 6;
}

void kermitResendPacket(Channel& ch) noexcept {
  link::purgeInput(ch);
  std::memcpy(ch.link.txBuffer, ch.kermit.savedPacket, static_cast<std::size_t>(ch.kermit.savedLen));
  link::transmit(ch, 0, ch.kermit.savedLen);
}

bool kermitReceivePacket(Channel& ch) noexcept {
  KermitState& k = ch.kermit;
  LinkBuffers& l = ch.link;
  k.rxType = 'Q';
  // The MARK is looked for through a second or 3000 bytes; each MARK inside
  // a packet starts the packet again, and a packet of 94 characters can
  // hold no more than that many of them.
  const std::uint64_t start = platform::nowMs();
  std::int32_t skipped = 0;
  bool marked = false;
  for (int restarts = 0; restarts < kMarkSearchBytes;) {
    PacketScan s = scanPacket(l.rxChunk + l.rxPos, l.rxLen - l.rxPos, kMarkSearchBytes - skipped,
                              k.params.useBinPrefix != 0, l.packetBuffer);
    l.rxPos += s.used;
    switch (s.found) {
      case Scan::packet:
        l.rxDataLen = l.packetBuffer[1] - 3;
        k.rxSeq = l.packetBuffer[2];
        k.rxType = l.packetBuffer[3];
        return true;
      case Scan::bad:
        return false;
      case Scan::restart:
        ++restarts;
        continue;
      case Scan::needMore:
        break;
    }
    if (l.rxPos < l.rxLen) {
      marked = true;  // a packet has begun: only its bytes are waited for now
    } else if (!marked) {
      skipped += s.used;
      if (skipped >= kMarkSearchBytes) return false;
      if (skipped > 0 && platform::nowMs() - start >= kMarkSearchMs) return false;
    }
    // Each byte still missing is waited for about a second.
    if (!link::fillReadAhead(ch, kReadAhead, static_cast<std::uint32_t>(s.awaited), link::byteDeadline())) {
      return false;
    }
  }
  return false;
}

}  // namespace quillon::kermit

namespace quillon {

void kermitSendCancel(Channel& ch) {
  static constexpr char kText[] = "Cancelled";
  std::memcpy(ch.link.packetBuffer, kText, sizeof kText - 1);
  kermit::kermitSendPacket(ch, 'E', ch.kermit.kermitSeq, sizeof kText - 1);
}

}  // namespace quillon
