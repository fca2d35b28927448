// The Kermit receiver: answers the sender's Send-Init, creates each
// announced file in the transfer folder, writes its data, and completes on
// the break. Packets that repeat the one just acknowledged (the
// acknowledgement was lost) are acknowledged again and not acted on twice;
// past the Send-Init only the packet that follows it is acted on.
#include <cstring>

#include "platform/file.h"
#include "protocols/kermit/engine.h"
#include "protocols/kermit/packets.h"
#include "protocols/routines.h"
#include "protocols/wire/offer.h"
#include "quillon/feedback_texts.h"
#include "transfer/await.h"
#include "transfer/link.h"
#include "transfer/offered_file.h"

namespace quillon {
namespace {

using namespace kermit;
using transfer::Ending;
using transfer::Heard;

enum class Step { handled, ignored, end };

// How much of a decoded field goes to the file in one write.
constexpr std::int32_t kWriteChunk = 1024;

void enterState(Channel& ch, std::uint16_t state) {
  ch.kermit.kermitState = state;
  transfer::beginWait(ch);
}

// Acknowledges the last received packet with n data characters of
// packetBuffer.
void acknowledge(Channel& ch, std::int32_t n) {
  KermitState& k = ch.kermit;
  kermitSendPacket(ch, 'Y', k.rxSeq, n);
  k.lastAckType = k.rxType;
  k.lastAckSeq = k.rxSeq;
}

bool isRepeat(const Channel& ch) {
  const KermitState& k = ch.kermit;
  return k.lastAckType != 0 && k.rxType == k.lastAckType && k.rxSeq == k.lastAckSeq;
}

// The one-character check lets about one garbled packet in 64 through;
// its sequence number, which must follow the last one acknowledged, stops
// all but one in 64 of those, instead of writing them into the file.
bool isNext(const Channel& ch) {
  const KermitState& k = ch.kermit;
  return k.rxSeq == (k.lastAckSeq + 1) % 64;
}

// Creates the file the header names.
bool createFile(Channel& ch) {
  return kermitAcceptFileName(ch) && platform::createForWrite(ch.xfer.fileHandle, ch.xfer.pathScratch);
}

// The file could not be created: the transfer fails, and the sender learns
// it from the packet it is sent, or from the silence.
Step refuseFile(Channel& ch) {
  transfer::finish(ch, Ending::failedWithoutCancel, {texts::kCannotCreateFile, ch.kermit.rxFileName});
  return Step::end;
}

Step onSendInit(Channel& ch) {
  kermitParseSendInit(ch);
  kermitNegotiate(ch);
  std::int32_t built = kermitBuildSendInit(ch);
  // As many fields as the peer sent, of those this side has.
  std::int32_t peerFields = ch.link.rxDataLen;
  acknowledge(ch, peerFields < built ? peerFields : built);
  enterState(ch, 'F');
  return Step::handled;
}

// The text has no control character, so it can stand in a plain-text field:
// one there would break the packet (a MARK starts another, a CR ends it).
bool isPlainText(const char* text) {
  for (const char* p = text; *p; ++p) {
    std::uint8_t c = static_cast<std::uint8_t>(*p);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

Step onFirstHeader(Channel& ch) {
  if (!createFile(ch)) return refuseFile(ch);
  transfer::setStatus(ch, kXferFileBegun);
  // A download name that no normal packet can carry is left out: one too
  // long, or one with a control character (a YModem download before this
  // one may have left such a name in dstFileName).
  const char* dst = ch.xferSettings.dstFileName;
  std::int32_t length = static_cast<std::int32_t>(std::strlen(dst));
  if (length > plainFieldLimit(ch) || !isPlainText(dst)) length = 0;
  std::memcpy(ch.link.packetBuffer, dst, static_cast<std::size_t>(length));
  link::purgeInput(ch);
  acknowledge(ch, length);
  enterState(ch, 'D');
  return Step::handled;
}

Step onLaterHeader(Channel& ch) {
  if (!createFile(ch)) {
    kermitSendPacket(ch, 'B', 0, 0);
    return refuseFile(ch);
  }
  transfer::setStatus(ch, kXferFileBegun);
  acknowledge(ch, 0);
  enterState(ch, 'D');
  return Step::handled;
}

// The received data field into the file, decoded a piece at a time; the
// bytes written count in currentBytes. False when the file took fewer
// bytes than it was given.
bool writeDataField(Channel& ch) {
  KermitState& k = ch.kermit;
  const std::uint8_t* field = ch.link.packetBuffer + 4;
  const std::int32_t length = ch.link.rxDataLen;
  std::int32_t used = 0;
  for (;;) {
    Decoded d = decodeField(k.params, field + used, length - used, k.fileBuffer, kWriteChunk);
    std::int32_t n = link::writeFile(ch, k.fileBuffer, d.bytes);
    ch.progress.currentBytes.fetch_add(n > 0 ? n : 0);
    if (n != d.bytes) return false;
    if (!d.full) return true;
    used += d.fieldUsed;
  }
}

Step onData(Channel& ch) {
  if (!writeDataField(ch)) {
    if (link::applicationStopped(ch)) return Step::end;
    transfer::finish(ch, Ending::failedWithCancel, {texts::kCannotWriteFile, ch.kermit.rxFileName});
    return Step::end;
  }
  acknowledge(ch, 0);
  transfer::setStatus(ch, kXferProgress);
  enterState(ch, 'D');
  return Step::handled;
}

Step onEndOfFile(Channel& ch) {
  // "D" in the end-of-file packet: the sender discards the file.
  bool discard = ch.link.rxDataLen >= 1 && ch.link.packetBuffer[4] == 'D';
  acknowledge(ch, 0);
  platform::closeFile(ch.xfer.fileHandle);
  if (discard) {
    platform::removeFile(ch.xfer.pathScratch);
    setFeedback(ch, {"The sender discarded file ", ch.kermit.rxFileName, "; it was removed."});
  } else {
    transfer::setStatus(ch, kXferFileDone);
  }
  enterState(ch, 'Z');
  return Step::handled;
}

Step onBreak(Channel& ch) {
  acknowledge(ch, 0);
  link::pause(ch, 10);
  link::purgeInput(ch);
  transfer::finish(ch, Ending::complete);
  return Step::end;
}

Step act(Channel& ch) {
  KermitState& k = ch.kermit;
  std::uint16_t state = k.kermitState;
  std::uint8_t type = k.rxType;
  if (type == 'E' || type == 'N') {
    if (state != 'F') transfer::resetTick(ch);
    return Step::handled;
  }
  if (state != 'R' && !isNext(ch)) return Step::ignored;
  if (type == 'B' && state != 'Z') {
    // A failure always leaves a message, also when the sender ends it.
    if (state == 'D') {
      transfer::finish(ch, Ending::failedWithoutCancel,
                       {"The sender ended the batch before this file was complete: ", k.rxFileName});
    } else {
      transfer::finish(ch, Ending::failedWithoutCancel, {"File-Transfer is aborted."});
    }
    return Step::end;
  }
  switch (state) {
    case 'R':
      if (type == 'S') return onSendInit(ch);
      break;
    case 'F':
      if (type == 'F') return onFirstHeader(ch);
      break;
    case 'D':
      if (type == 'D') return onData(ch);
      if (type == 'Z') return onEndOfFile(ch);
      if (type == 'A') {
        acknowledge(ch, 0);
        return Step::handled;
      }
      break;
    case 'Z':
      if (type == 'F') return onLaterHeader(ch);
      if (type == 'B') return onBreak(ch);
      break;
  }
  return Step::ignored;
}

}  // namespace

namespace kermit {

bool kermitParseFileName(Channel& ch) noexcept {
  char* name = ch.kermit.rxFileName;
  // The header's data field is encoded like any other ('#', '&' and '~'
  // sequences). A normal packet's field (at most 91 characters) holds at
  // most 31 repeat groups, which this takes whole.
  std::uint8_t decoded[32 * kLongestSequence];
  Decoded d = decodeField(ch.kermit.params, ch.link.packetBuffer + 4, ch.link.rxDataLen, decoded, sizeof decoded);
  wire::Offer offer = wire::parseOffer(decoded, d.bytes, name, sizeof ch.kermit.rxFileName);
  transfer::announceFile(ch, name, offer.size);
  // A name that went on beyond what was decoded is not the name taken.
  bool cut = d.full && std::memchr(decoded, 0, static_cast<std::size_t>(d.bytes)) == nullptr;
  return offer.nameFits && !cut;
}

bool kermitAcceptFileName(Channel& ch) noexcept {
  bool fits = kermitParseFileName(ch);
  return transfer::acceptReceivedName(ch, ch.kermit.rxFileName, fits);
}

}  // namespace kermit

void kermitReceive(Channel& ch) {
  KermitState& k = ch.kermit;
  if (transfer::mustReturn(ch)) return;
  k.kermitSeq = 0;
  k.lastAckType = 0;
  kermitSetDefaults(ch);
  enterState(ch, 'R');
  auto look = [&] {
    bool got = kermitReceivePacket(ch);
    if (transfer::mustReturn(ch)) return Heard::ended;
    if (got && isRepeat(ch)) {
      kermitResendPacket(ch);
      return Heard::alive;
    }
    if (got) {
      Step step = act(ch);
      if (step == Step::end) return Heard::ended;
      if (step == Step::handled) return Heard::again;
    }
    return Heard::nothing;
  };
  transfer::await(ch, {.start = transfer::Start::asIs}, look);
}

}  // namespace quillon
