// The Kermit sender: Send-Init, then per file a header, data packets and
// end of file, then the break; one packet outstanding at a time.
#include <cstring>

#include "platform/file.h"
#include "platform/thread.h"
#include "protocols/kermit/engine.h"
#include "protocols/kermit/packets.h"
#include "protocols/routines.h"
#include "protocols/wire/offer.h"
#include "transfer/await.h"
#include "transfer/link.h"
#include "transfer/offered_file.h"
#include "transfer/watchdog.h"

namespace quillon {
namespace {

using namespace kermit;
using transfer::Ending;
using transfer::Heard;

constexpr int kBreakTries = 3;
constexpr std::uint64_t kBreakWaitMs = 2000;

enum class Step { go, end };

void advanceSeq(KermitState& k) { k.kermitSeq = (k.kermitSeq + 1) % 64; }

void enterState(Channel& ch, std::uint16_t state) {
  ch.kermit.kermitState = state;
  transfer::resetTick(ch);
}

// The time-out the peer asked for in its Send-Init, after which a file
// header or data packet goes again.
std::uint64_t peerTimeoutMs(const Channel& ch) {
  std::int32_t seconds = ch.kermit.params.timeout;
  return static_cast<std::uint64_t>(seconds > 0 ? seconds : 5) * 1000;
}

// Sends the state's packet, new or again. False when the transfer has
// ended (a byte the line cannot carry).
bool sendStatePacket(Channel& ch, bool fresh) {
  KermitState& k = ch.kermit;
  switch (k.kermitState) {
    case 'S':
      k.kermitSeq = 0;
      kermitSetDefaults(ch);
      kermitBuildSendInit(ch);
      link::purgeInput(ch);
      kermitSendPacket(ch, 'S', k.kermitSeq, 10);
      break;
    case 'F':
      if (fresh) {
        link::purgeInput(ch);
        kermitSendPacket(ch, 'F', k.kermitSeq, k.encodedLen);
      } else {
        kermitResendPacket(ch);
      }
      link::pause(ch, 10);
      break;
    case 'D':
      if (fresh) {
        if (!kermitEncodeData(ch)) {
          transfer::finish(ch, Ending::failedWithCancel,
                           {"The file holds bytes with the high bit set, which this line (fewer than 8 data "
                            "bits or parity) can not carry without 8th-bit prefixing, and the peer declined it."});
          return false;
        }
        link::purgeInput(ch);
        kermitSendPacket(ch, 'D', k.kermitSeq, k.encodedLen);
        ch.progress.currentBytes.fetch_add(k.packetFileBytes);
      } else {
        kermitResendPacket(ch);
      }
      break;
    default:  // 'Z'
      link::purgeInput(ch);
      kermitSendPacket(ch, 'Z', k.kermitSeq, 0);
      break;
  }
  k.lastSendMs = platform::nowMs();
  return true;
}

// The break, resent on silence a few times so that a lost one does not
// leave the receiver failing a transfer whose files are all complete.
void sendBreak(Channel& ch) {
  KermitState& k = ch.kermit;
  kermitSendPacket(ch, 'B', k.kermitSeq, 0);
  // The packet reads wait for themselves; the flags are not looked at.
  auto look = [&] {
    bool got = kermitReceivePacket(ch);
    if (link::stopRequested(ch)) return Heard::ended;
    if (got && ((k.rxType == 'Y' && k.rxSeq == k.kermitSeq) || k.rxType == 'E')) return Heard::reply;
    return Heard::nothing;
  };
  for (int tries = 1; tries <= kBreakTries; ++tries) {
    const transfer::WaitPlan plan{.start = transfer::Start::asIs, .until = transfer::Deadline::in(kBreakWaitMs)};
    if (transfer::await(ch, plan, look) != transfer::Awaited::deadline) return;
    if (tries < kBreakTries) kermitResendPacket(ch);
  }
}

void complete(Channel& ch) {
  sendBreak(ch);
  // Every file is acknowledged: a line gone now does not undo that.
  if (link::applicationStopped(ch)) return;
  link::pause(ch, 10);
  link::purgeInput(ch);
  transfer::finish(ch, Ending::complete);
}

// Opens the current file and moves to its header; Step::end when the
// transfer is over.
Step beginFile(Channel& ch) {
  std::int32_t index = ch.kermit.fileIndex;
  const char* entry = ch.xferSettings.fileList[index];
  switch (kermitOpenSendFile(ch, index)) {
    case OpenResult::opened:
      transfer::setStatus(ch, kXferFileBegun);
      return Step::go;
    case OpenResult::notOpened:
      transfer::finish(ch, Ending::failedWithoutCancel, {"Can not open file ", entry});
      break;
    case OpenResult::nameTooLong:
      transfer::finish(ch, Ending::failedWithoutCancel,
                       {"The file name ", entry, " is too long for a Kermit file header."});
      break;
    case OpenResult::nameNotCarried:
      transfer::finish(ch, Ending::failedWithoutCancel,
                       {"The file name ", entry,
                        " holds bytes with the high bit set, which this line (fewer than 8 data bits or parity) "
                        "can not carry without 8th-bit prefixing, and the peer declined it."});
      break;
  }
  return Step::end;
}

// The peer acknowledged the state's packet.
Step onAcknowledged(Channel& ch) {
  KermitState& k = ch.kermit;
  switch (k.kermitState) {
    case 'S':
      transfer::peerAnswered(ch);
      kermitParseSendInit(ch);
      kermitNegotiate(ch);
      advanceSeq(k);
      enterState(ch, 'F');
      if (ch.xferSettings.fileCount <= 0) {
        complete(ch);
        return Step::end;
      }
      return beginFile(ch);
    case 'F':
      advanceSeq(k);
      transfer::peerAnswered(ch);
      k.atEndOfFile = 0;
      k.fileBufLen = 0;
      k.fileBufPos = 0;
      enterState(ch, 'D');
      transfer::setStatus(ch, kXferFileBegun);
      return Step::go;
    case 'D':
      advanceSeq(k);
      transfer::pauseCount(ch);
      if (k.atEndOfFile) {
        platform::closeFile(ch.xfer.fileHandle);
        enterState(ch, 'Z');
        transfer::setStatus(ch, kXferFileDone);
      } else {
        enterState(ch, 'D');
      }
      return Step::go;
    default: {  // 'Z'
      advanceSeq(k);
      transfer::peerAnswered(ch);
      std::int32_t next = ++k.fileIndex;
      ch.progress.currentFileIndex.store(next);
      transfer::setStatus(ch, kXferFileDone);
      if (next >= ch.xferSettings.fileCount) {
        complete(ch);
        return Step::end;
      }
      enterState(ch, 'F');
      return beginFile(ch);
    }
  }
}

}  // namespace

namespace kermit {

OpenResult kermitOpenSendFile(Channel& ch, std::int32_t index) noexcept {
  const char* entry = ch.xferSettings.fileList[index];
  // The name is a data field like any other: encoded with the prefixes
  // agreed, so that its 8-bit and prefix characters reach the peer as they are.
  std::uint8_t announced[sizeof ch.xferSettings.fileList[0]];
  std::int32_t length = wire::announcedName(entry, announced);
  if (highBitLost(ch)) {
    for (std::int32_t i = 0; i < length; ++i) {
      if (announced[i] & 0x80) return OpenResult::nameNotCarried;
    }
  }
  std::int32_t encoded = encodeText(ch.kermit.params, announced, length, ch.link.packetBuffer, plainFieldLimit(ch));
  if (encoded < 0) return OpenResult::nameTooLong;
  if (!transfer::buildPath(ch, entry)) return OpenResult::notOpened;
  if (!platform::openForRead(ch.xfer.fileHandle, ch.xfer.pathScratch)) return OpenResult::notOpened;
  std::int64_t size = platform::fileSize(ch.xfer.fileHandle);
  transfer::announceFile(ch, entry, static_cast<std::int32_t>(size < 0 ? 0 : size));
  ch.kermit.encodedLen = encoded;
  return OpenResult::opened;
}

}  // namespace kermit

void kermitSend(Channel& ch) {
  KermitState& k = ch.kermit;
  transfer::setStatus(ch, kXferStarted);
  k.fileIndex = 0;
  ch.progress.currentFileIndex.store(0);
  k.kermitSeq = 0;
  enterState(ch, 'S');
  if (transfer::mustReturn(ch)) return;

  bool due = true;
  bool fresh = true;
  auto look = [&] {
    if (due) {
      // The silence since the last answer still counts.
      if (!sendStatePacket(ch, fresh)) return Heard::ended;
      transfer::resumeWait(ch);
      due = false;
      fresh = false;
    }
    bool got = kermitReceivePacket(ch);
    if (transfer::mustReturn(ch)) return Heard::ended;
    std::uint16_t state = k.kermitState;
    if (state == 'D') {
      transfer::setStatus(ch, kXferProgress);
      if (got && k.rxType == 'Y') transfer::resetTick(ch);
    }
    if (got && k.rxType == 'Y' && k.rxSeq == k.kermitSeq) {
      if (onAcknowledged(ch) == Step::end) return Heard::ended;
      due = true;
      fresh = true;
      return Heard::again;
    }
    if (got && (k.rxType == 'Y' || k.rxType == 'N' || k.rxType == 'E')) {
      due = true;
      return Heard::again;
    }
    if (got && k.rxType == 'B') {
      transfer::finish(ch, Ending::failedWithoutCancel);
      return Heard::ended;
    }
    // A file header or data packet goes again after the peer's own
    // time-out, unless the flag is up (the flag sends it again anyway).
    bool headerOrData = state == 'F' || state == 'D';
    if (!transfer::flagRaised(ch) && headerOrData && platform::nowMs() - k.lastSendMs >= peerTimeoutMs(ch)) {
      due = true;
    }
    return Heard::nothing;
  };
  auto atFlag = [&] {
    due = true;
    return transfer::AtFlag::again;
  };
  // Every state waits for its answer to the sixth flag: a receiver that is
  // slow, or behind a line that pauses, is not a dead one.
  const transfer::WaitPlan plan{.start = transfer::Start::asIs, .lastFlagText = transfer::kGiveUpText};
  transfer::await(ch, plan, look, atFlag);
}

}  // namespace quillon
