#include "protocols/kermit/packets.h"

#include <cstring>

#include "protocols/routines.h"
#include "transfer/deadline.h"
#include "transfer/link.h"

namespace quillon::kermit {
namespace {

// How long, and through how many bytes, a packet's MARK is looked for.
constexpr std::uint64_t kMarkSearchMs = 1000;
constexpr std::int32_t kMarkSearchBytes = 3000;

// The read-ahead of the packet reader: up to 1600 bytes a read.
constexpr link::ReadAhead kReadAhead{1600, false};

}  // namespace

std::int32_t longMaxLen(const Channel& ch) noexcept { return channelIndex(ch) == 0 ? 80 : 1024; }

void kermitSendPacket(Channel& ch, std::uint8_t type, std::int32_t seq, std::int32_t n) noexcept {
  KermitState& k = ch.kermit;
  std::uint8_t* tx = ch.link.txBuffer;
  if (n < 0) n = 0;
  if (n > static_cast<std::int32_t>(sizeof k.savedPacket) - 6) n = static_cast<std::int32_t>(sizeof k.savedPacket) - 6;
  if (k.params.padCount > 0) {
    std::memset(tx, k.params.padChar, static_cast<std::size_t>(k.params.padCount));
    link::transmit(ch, link::head(ch.link.txBuffer, k.params.padCount));
  }
  buildPacket(type, seq, ch.link.packetBuffer, n, k.params.eolChar, tx);
  link::transmit(ch, link::head(ch.link.txBuffer, n + 6));
  std::memcpy(k.savedPacket, tx, static_cast<std::size_t>(n + 6));
  k.savedLen = n + 6;
}

void kermitResendPacket(Channel& ch) noexcept {
  link::purgeInput(ch);
  const KermitState& k = ch.kermit;
  link::transmit(ch, {k.savedPacket, static_cast<std::size_t>(k.savedLen > 0 ? k.savedLen : 0)});
}

bool kermitReceivePacket(Channel& ch) noexcept {
  KermitState& k = ch.kermit;
  LinkBuffers& l = ch.link;
  k.rxType = 'Q';
  // The MARK is looked for through a second or 3000 bytes; each MARK inside
  // a packet starts the packet again, and a packet of 94 characters can
  // hold no more than that many of them.
  const transfer::Deadline searchEnds = transfer::Deadline::in(kMarkSearchMs);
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
      if (skipped > 0 && searchEnds.passed()) return false;
    }
    // Each byte still missing is waited for about a second.
    if (!link::fillReadAhead(ch, kReadAhead, static_cast<std::uint32_t>(s.awaited), link::byteDeadline())) {
      return false;
    }
  }
  return false;
}

// How many bytes of the file one read takes for the data fields.
constexpr std::int32_t kFileChunk = 2048;

bool kermitEncodeData(Channel& ch) noexcept {
  KermitState& k = ch.kermit;
  DataField field;
  const bool lost = highBitLost(ch);
  for (;;) {
    if (k.fileBufPos >= k.fileBufLen) {
      k.fileBufLen = link::readFile(ch, k.fileBuffer, kFileChunk);
      if (k.fileBufLen <= 0) {
        k.fileBufLen = 0;
        k.atEndOfFile = 1;
        break;
      }
      k.fileBufPos = 0;
    }
    Filled filled = encodeData(k.params, lost, k.fileBuffer, k.fileBufLen, k.fileBufPos, ch.link.packetBuffer, field,
                               k.params.maxLen - 9);
    if (filled == Filled::highBit) {
      k.encodedLen = field.length;
      k.packetFileBytes = field.fileBytes;
      return false;
    }
    if (filled == Filled::full) break;
  }
  k.encodedLen = field.length;
  k.packetFileBytes = field.fileBytes;
  return true;
}

bool highBitLost(const Channel& ch) noexcept {
  // A line of fewer than 8 data bits, or with parity, loses the high bit.
  bool sevenBit = (ch.xfer.line.byteSize != 0 && ch.xfer.line.byteSize < 8) || ch.xfer.line.parity != 0;
  return sevenBit && !ch.kermit.params.useBinPrefix;
}

void kermitSetDefaults(Channel& ch) noexcept { setDefaults(ch.kermit.params); }

std::int32_t kermitBuildSendInit(Channel& ch) noexcept {
  return buildSendInit(ch.kermit.params, ch.link.rxDataLen == 13, longMaxLen(ch), ch.link.packetBuffer);
}

void kermitParseSendInit(Channel& ch) noexcept {
  parseSendInit(ch.kermit.params, ch.link.packetBuffer + 4, ch.link.rxDataLen);
}

void kermitNegotiate(Channel& ch) noexcept { negotiate(ch.kermit.params); }

std::int32_t plainFieldLimit(const Channel& ch) noexcept { return plainFieldLimit(ch.kermit.params); }

}  // namespace quillon::kermit

namespace quillon {

void kermitSendCancel(Channel& ch) {
  static constexpr char kText[] = "Cancelled";
  std::memcpy(ch.link.packetBuffer, kText, sizeof kText - 1);
  kermit::kermitSendPacket(ch, 'E', ch.kermit.kermitSeq, sizeof kText - 1);
}

}  // namespace quillon
