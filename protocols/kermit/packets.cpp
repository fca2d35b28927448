#include "protocols/kermit/packets.h"

#include <cstring>

#include "platform/thread.h"
#include "transfer/link.h"
#include "transfer/protocols.h"

namespace quillon::kermit {
namespace {

constexpr std::int32_t kChunkMax = 1600;
// How long the byte reader waits for a byte: 101 polls of 10 ms.
constexpr std::uint64_t kByteWaitMs = 1010;
// How long, and through how many bytes, a packet's MARK is looked for.
constexpr std::uint64_t kMarkSearchMs = 1000;
constexpr std::int32_t kMarkSearchBytes = 3000;

enum class Read { byte, mark, none };

// The next byte of a packet, which still needs left bytes with this one; a
// MARK inside a packet starts it again, as a packet cut short by the line is
// followed by the peer's repeat of it.
Read packetByte(Channel& ch, std::int32_t left = 1) {
  ch.kermit.bytesAwaited = left;
  bool got = kermitReadByte(ch);
  ch.kermit.bytesAwaited = 1;
  if (!got) return Read::none;
  return ch.link.rxScratch[0] == kMark ? Read::mark : Read::byte;
}

// The shortest packet: MARK, LEN, SEQ, TYPE and the check.
constexpr std::int32_t kShortestPacket = 5;

// A data character: with 8th-bit prefixing agreed no sender puts a byte with
// the high bit there. Control characters are not judged: a sender may leave
// some of them bare (prefixing is the sender's choice beyond the mark).
bool isDataChar(const Channel& ch, std::uint8_t c) {
  return (c & 0x80) == 0 || !ch.kermit.params.useBinPrefix;
}

// The one-character check lets about one garbled packet in 64 through; a
// sequence number past 63, a type that is no capital letter, or a data
// packet holding a character no sender puts there betrays most of those.
bool looksSent(const Channel& ch, std::uint8_t seq, std::uint8_t type, std::int32_t dataLen) {
  if (unchar(seq) > 63 || type < 'A' || type > 'Z') return false;
  if (type != 'D') return true;
  const std::uint8_t* data = ch.link.packetBuffer + 4;
  for (std::int32_t i = 0; i < dataLen; ++i) {
    if (!isDataChar(ch, data[i])) return false;
  }
  return true;
}

bool findMark(Channel& ch) {
  std::uint64_t start = platform::nowMs();
  for (std::int32_t skipped = 0; skipped < kMarkSearchBytes; ++skipped) {
    ch.kermit.bytesAwaited = kShortestPacket;
    bool got = kermitReadByte(ch);
    ch.kermit.bytesAwaited = 1;
    if (!got) return false;
    if (ch.link.rxScratch[0] == kMark) return true;
    if (platform::nowMs() - start >= kMarkSearchMs) return false;
  }
  return false;
}

// Reads one packet after its MARK; Read::mark when another MARK came first.
Read readAfterMark(Channel& ch) {
  KermitState& k = ch.kermit;
  std::uint8_t* p = ch.link.packetBuffer;
  k.checkSum = 0;
  Read r = packetByte(ch, kShortestPacket - 1);
  if (r != Read::byte) return r;
  std::uint8_t len = ch.link.rxScratch[0];
  p[0] = kMark;
  // An extended-length packet (LEN a space) and a LEN below 3 are no packet;
  // what follows is skipped by the next search for a MARK.
  if (unchar(len) < 3) return Read::none;
  std::int32_t dataLen = unchar(len) - 3;
  k.checkSum += len;
  p[1] = static_cast<std::uint8_t>(unchar(len));
  // SEQ, TYPE, the data and the check are still to come.
  std::int32_t left = dataLen + 3;
  if ((r = packetByte(ch, left--)) != Read::byte) return r;
  std::uint8_t seq = ch.link.rxScratch[0];
  k.checkSum += seq;
  p[2] = static_cast<std::uint8_t>(unchar(seq));
  if ((r = packetByte(ch, left--)) != Read::byte) return r;
  std::uint8_t type = ch.link.rxScratch[0];
  k.checkSum += type;
  p[3] = type;
  // At most 252 data characters: well inside packetBuffer.
  for (std::int32_t i = 0; i < dataLen; ++i) {
    if ((r = packetByte(ch, left--)) != Read::byte) return r;
    p[4 + i] = ch.link.rxScratch[0];
    k.checkSum += p[4 + i];
  }
  p[4 + dataLen] = 0;
  if ((r = packetByte(ch, left)) != Read::byte) return r;
  if (unchar(ch.link.rxScratch[0]) != blockCheck1(k.checkSum)) return Read::none;
  if (!looksSent(ch, seq, type, dataLen)) return Read::none;
  ch.link.rxDataLen = dataLen;
  k.rxSeq = unchar(seq);
  k.rxType = type;
  return Read::byte;
}

}  // namespace

std::int32_t longMaxLen(const Channel& ch) noexcept { return channelIndex(ch) == 0 ? 80 : 1024; }

bool kermitReadByte(Channel& ch) noexcept {
  LinkBuffers& l = ch.link;
  std::uint64_t deadline = 0;
  for (;;) {
    if (l.rxPos < l.rxLen) {
      l.rxScratch[0] = l.rxChunk[l.rxPos++];
      return true;
    }
    // The read-ahead is used up: wait for input (not for a clock tick),
    // then take all the port has, up to the chunk's limit, in one read.
    std::uint64_t now = platform::nowMs();
    if (deadline == 0) deadline = now + kByteWaitMs;
    if (now >= deadline) return false;
    // Inside a packet the wait ends once the rest of it is waiting; a wait
    // that ends by time still takes what came, so a slow line is read as it
    // goes.
    std::int32_t awaited = ch.kermit.bytesAwaited > 1 ? ch.kermit.bytesAwaited : 1;
    platform::WaitResult r =
        link::waitForInput(ch, static_cast<std::uint32_t>(deadline - now), static_cast<std::uint32_t>(awaited));
    if (r == platform::WaitResult::stopped) return false;
    l.rxLen = link::readChunk(ch, 0, kChunkMax);
    l.rxPos = 0;
    // A line that reports input but yields none (hung up) must not spin.
    if (l.rxLen <= 0 && r == platform::WaitResult::input) link::pause(ch, 10);
  }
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
  ch.kermit.rxType = 'Q';
  ch.kermit.checkSum = 0;
  if (!findMark(ch)) return false;
  // Each MARK inside a packet starts the packet again; a packet of 94
  // characters can hold no more than that many of them.
  for (int restart = 0; restart < kMarkSearchBytes; ++restart) {
    Read r = readAfterMark(ch);
    if (r == Read::byte) return true;
    if (r == Read::none) break;
  }
  ch.kermit.rxType = 'Q';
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
