// The XModem family sender: waits for the receiver's start character, then
// sends each file of the upload list (YModem: after its block 0), ends each
// file with EOT and a YModem batch with the all-zero block 0.
#include <cstring>

#include "platform/file.h"
#include "platform/thread.h"
#include "protocols/xmodem/blocks.h"
#include "protocols/xmodem/exchange.h"
#include "transfer/link.h"
#include "transfer/protocols.h"
#include "transfer/session.h"

namespace quillon {
namespace {

using namespace xmodem;
using transfer::Timeout;

// How long the end-of-batch block waits for its ACK: a few seconds, not a
// 20 s flag, yet longer than a receiver takes to refuse the block when it
// broke off on the way (this library's after a second of silence, checked
// every quarter second), which it must still be able to ask for again.
constexpr std::uint64_t kBatchEndAnswerMs = 4000;

int selector(const Channel& ch) { return channelIndex(ch) + 1; }
bool isBatch(const Channel& ch) { return ch.xferSettings.protocol >= kYmodem; }
bool isStreaming(const Channel& ch) { return ch.xferSettings.protocol == kYmodemG; }

// The receiver cancelled: nothing more goes to it.
void abortByPeer(Channel& ch) {
  platform::closeFile(ch.xfer.fileHandle);
  setFeedback(selector(ch), "File-Transfer is aborted.");
  transfer::setStatus(ch, kXferFailed);
}

// The line time of length bytes at the port's speed (ten bits a byte).
std::uint32_t lineTimeMs(const Channel& ch, std::int32_t length) {
  std::uint32_t baud = ch.settings.baudRate;
  return baud == 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(length) * 10000 / baud);
}

// After a refusal, or the acceptance of a block of length bytes that went
// out more than once; sentAt is when it last went out. False when the
// transfer ended meanwhile.
bool settle(Channel& ch, std::int32_t length, std::uint64_t sentAt, bool refused) {
  std::uint32_t quiet = kSettleQuietMs + lineTimeMs(ch, length);
  if (refused && platform::nowMs() - sentAt > kSlowRefusalMs && quiet < kSettleAfterTimeoutMs) {
    quiet = kSettleAfterTimeoutMs;
  }
  switch (settleAnswers(ch, quiet)) {
    case Settled::quiet: return true;
    case Settled::cancelled: abortByPeer(ch); return false;
    case Settled::end: return false;
  }
  return false;
}

// Waits for the receiver's start character, following a 'C' that asks for
// another member of the family. False when the routine must end.
bool awaitStart(Channel& ch) {
  XmodemState& x = ch.xmodem;
  transfer::beginWait(ch);
  transfer::setStatus(ch, kXferStarted);
  ch.feedback.clear();
  for (;;) {
    if (transfer::mustEnd(ch)) return false;
    std::int32_t n = readWaiting(ch);
    if (n > 0) {
      std::uint8_t last = ch.link.rxScratch[n - 1];
      if (last == x.startChar) break;
      if (peerCancelled(ch, n)) {
        abortByPeer(ch);
        return false;
      }
      if (last == kNak && (ch.xferSettings.protocol == kXmodemCrc || ch.xferSettings.protocol == kXmodem1k)) {
        // The receiver asks for checksum blocks: XModem-CRC sends plain
        // XModem, XModem-1K keeps its 1K blocks with the checksum. Only this
        // run changes; the protocol setting stays as the application made it.
        x.checkLength = 1;
        x.startChar = kNak;
        break;
      }
      if (n < 5 && last == kWantCrc) {
        // The receiver wants CRC blocks: YModem-G falls back to YModem with
        // acknowledgements, XModem moves up to XModem-1K.
        if (ch.xferSettings.protocol == kYmodemG) {
          ch.xferSettings.protocol = kYmodem;
        } else if (ch.xferSettings.protocol == kXmodem) {
          ch.xferSettings.protocol = kXmodem1k;
          x.blockSize = 1024;
          x.checkLength = 2;
        }
        break;
      }
    }
    if (transfer::checkTimeout(ch) == Timeout::giveUp) {
      transfer::giveUp(ch);
      return false;
    }
    link::waitForInput(ch, transfer::waitBeforeFlagMs(ch, kAnswerPollMs));
  }
  transfer::peerAnswered(ch);
  ch.feedback.clear();
  return !transfer::mustEnd(ch);
}

enum class Answer { accepted, refused, end };

// Sends block 0 until the receiver takes it: ACK and then 'C' (YModem), or
// 'G' (YModem-G). A NAK, or a 'C' before any ACK, refuses it; so does a
// watchdog flag, since a lost answer would otherwise stall both ends.
bool sendHeader(Channel& ch, std::int32_t length) {
  transfer::beginWait(ch);
  int copies = 0;
  for (;;) {
    link::purgeInput(ch);
    link::transmit(ch, 0, length);
    ++copies;
    std::uint64_t sentAt = platform::nowMs();
    bool acked = false;
    bool flagged = false;
    Answer answer = Answer::refused;
    for (;;) {
      if (transfer::mustEnd(ch)) return false;
      std::int32_t n = readWaiting(ch);
      if (n > 0 && ch.link.rxScratch[0] == kCan && peerCancelled(ch, n)) {
        abortByPeer(ch);
        return false;
      }
      bool refused = false;
      bool taken = false;
      for (std::int32_t i = 0; i < n && !refused && !taken; ++i) {
        std::uint8_t b = ch.link.rxScratch[i];
        if (b == kAck) {
          acked = true;
        } else if (b == kWantCrc || b == kWantStream) {
          if (acked || isStreaming(ch)) taken = true;
          else refused = true;
        } else if (b == kNak) {
          refused = true;
        }
      }
      if (taken) {
        answer = Answer::accepted;
        break;
      }
      if (refused) {
        answer = Answer::refused;
        break;
      }
      Timeout t = transfer::checkTimeout(ch);
      if (t == Timeout::giveUp) {
        transfer::giveUp(ch);
        return false;
      }
      if (t == Timeout::retry) {
        answer = Answer::refused;
        flagged = true;
        break;
      }
      link::waitForInput(ch, transfer::waitBeforeFlagMs(ch, kAnswerPollMs));
    }
    if (answer == Answer::accepted) {
      transfer::peerAnswered(ch);
      return copies == 1 || settle(ch, length, sentAt, false);
    }
    if (!flagged && !settle(ch, length, sentAt, true)) return false;
    // A refusal is an answer, so the wait starts afresh; a flag is not, and
    // the ticks run on to the give-up of a silent receiver.
    if (!flagged) transfer::beginWait(ch);
    // txBuffer still holds block 0: it goes out again as it was.
  }
}

// Waits for the answer to the data block in txBuffer.
Answer awaitBlockAnswer(Channel& ch) {
  XmodemState& x = ch.xmodem;
  transfer::beginWait(ch);
  for (;;) {
    if (transfer::mustEnd(ch)) return Answer::end;
    // The block has only just gone out, so the wait comes first: a read
    // before it would find nothing and cost a call per block.
    link::waitForInput(ch, transfer::waitBeforeFlagMs(ch, kAnswerPollMs));
    std::int32_t n = readWaiting(ch);
    if (n > 0) {
      std::uint8_t first = ch.link.rxScratch[0];
      if (first == kAck) {
        transfer::peerAnswered(ch);
        return Answer::accepted;
      }
      // A CRC receiver asks again with 'C': also when it made YModem-G
      // fall back to YModem or XModem move up to XModem-1K, where the start
      // character stays what the selected protocol awaits.
      bool asksAgain = first == kWantCrc && x.checkLength == 2;
      if (first == kNak || first == x.startChar || asksAgain) {
        transfer::peerAnswered(ch);
        return Answer::refused;
      }
      if (first == kCan && peerCancelled(ch, n)) {
        abortByPeer(ch);
        return Answer::end;
      }
    }
    if (transfer::checkTimeout(ch) == Timeout::giveUp) {
      transfer::giveUp(ch);
      return Answer::end;
    }
  }
}

// A streaming sender reads nothing but the receiver's cancel sequence.
bool streamCancelled(Channel& ch) {
  std::int32_t n = readWaiting(ch);
  if (n > 0 && peerCancelled(ch, n)) {
    abortByPeer(ch);
    return true;
  }
  return false;
}

// Reads the next block's data into txBuffer and seals it. False (transfer
// ended) when the file gives fewer bytes than its size promised.
bool buildDataBlock(Channel& ch) {
  XmodemState& x = ch.xmodem;
  std::int32_t remaining = ch.progress.fileSize - x.fileTotal;
  std::int32_t expected = remaining < x.blockSize ? remaining : x.blockSize;
  std::int32_t got = link::readFileBlock(ch, 3, expected, false);
  if (got != expected) {
    setFeedback(selector(ch), {"Can not read file ", ch.xfer.pathScratch});
    transfer::giveUp(ch);
    return false;
  }
  x.fileTotal += got;
  // A short tail goes in a 128-byte block, and so does everything after it.
  if (x.blockSize == 1024 && got <= 128) x.blockSize = 128;
  if (got < x.blockSize) link::padWithSub(ch, 3 + got, x.blockSize - got);
  sealBlock(ch.link.txBuffer, x.blockSize, x.checkLength, x.blockNumber);
  return true;
}

bool sendData(Channel& ch) {
  XmodemState& x = ch.xmodem;
  x.resendPending = 0;
  while (x.blockNumber <= x.blockCount) {
    if (transfer::mustEnd(ch)) return false;
    if (!x.resendPending) {
      if (!buildDataBlock(ch)) return false;
      x.copiesSent = 0;
    }
    std::int32_t length = blockLength(x.blockSize, x.checkLength);
    if (isStreaming(ch)) {
      if (streamCancelled(ch)) return false;
    } else {
      link::purgeInput(ch);
    }
    link::transmit(ch, 0, length);
    ++x.copiesSent;
    std::uint64_t sentAt = platform::nowMs();
    transfer::setStatus(ch, kXferProgress);
    ch.progress.currentBytes.store(x.fileTotal);
    ch.feedback.clear();
    if (isStreaming(ch)) {
      ++x.blockNumber;
      continue;
    }
    Answer answer = awaitBlockAnswer(ch);
    if (answer == Answer::end) return false;
    x.resendPending = answer == Answer::refused;
    bool refused = answer == Answer::refused;
    if ((refused || x.copiesSent > 1) && !settle(ch, length, sentAt, refused)) return false;
    if (answer == Answer::accepted) ++x.blockNumber;
  }
  return true;
}

bool isNextRequest(std::uint8_t b) { return b == kWantCrc || b == kWantStream || b == kNak; }

// After a YModem file the receiver asks for the next block 0; sending it
// before that request lets the receiver's purge swallow it. At a flag the
// sender goes on without the request.
bool awaitNextRequest(Channel& ch) {
  transfer::beginWait(ch);
  for (;;) {
    if (transfer::mustEnd(ch)) return false;
    std::int32_t n = readWaiting(ch);
    for (std::int32_t i = 0; i < n; ++i) {
      if (isNextRequest(ch.link.rxScratch[i])) {
        transfer::peerAnswered(ch);
        return true;
      }
    }
    if (n > 0 && ch.link.rxScratch[0] == kCan && peerCancelled(ch, n)) {
      abortByPeer(ch);
      return false;
    }
    if (transfer::checkTimeout(ch) != Timeout::none) {
      transfer::peerAnswered(ch);
      return true;
    }
    link::waitForInput(ch, transfer::waitBeforeFlagMs(ch, kAnswerPollMs));
  }
}

// EOT until the receiver acknowledges it.
bool sendEndOfFile(Channel& ch) {
  platform::closeFile(ch.xfer.fileHandle);
  ch.feedback.clear();
  bool requested = false;
  for (;;) {
    sendControl(ch, kEot);
    link::waitForInput(ch, 10);
    ch.timeouts.timeoutFlag.store(0);
    ch.timeouts.waitingForPeer.store(1);
    bool again = false;
    while (!again) {
      if (transfer::mustEnd(ch)) return false;
      std::int32_t n = readWaiting(ch);
      if (n > 0) {
        const std::uint8_t* rx = ch.link.rxScratch;
        if (rx[0] == kCan && peerCancelled(ch, n)) {
          abortByPeer(ch);
          return false;
        }
        // The answers to an EOT and to its repeat can come in one read (a
        // NAK, then the ACK): the ACK anywhere in it ends the file.
        std::int32_t ack = 0;
        while (ack < n && rx[ack] != kAck) ++ack;
        if (ack < n) {
          for (std::int32_t i = ack + 1; i < n; ++i) requested = requested || isNextRequest(rx[i]);
          transfer::peerAnswered(ch);
          transfer::setStatus(ch, kXferFileDone);
          return !isBatch(ch) || requested || awaitNextRequest(ch);
        }
        again = true;
        continue;
      }
      if (ch.timeouts.timeoutFlag.load()) {
        if (ch.timeouts.timeoutTick.load() / 10 == 6) {
          ch.xfer.cancelRequested.store(1);
          transfer::setStatus(ch, kXferFailed);
          return false;
        }
        again = true;
        continue;
      }
      link::waitForInput(ch, transfer::waitBeforeFlagMs(ch, kAnswerPollMs));
    }
  }
}

// The end-of-batch block, resent while the receiver refuses it. Every file
// has been acknowledged by then, so an ACK that does not come within a
// moment is taken as lost (rb's last one often is on ptys, where lrzsz
// flushes its output at exit): the batch counts as delivered.
bool sendBatchEnd(Channel& ch) {
  for (;;) {
    sendEndOfBatch(ch);
    transfer::beginWait(ch);
    const std::uint64_t deadline = platform::nowMs() + kBatchEndAnswerMs;
    bool resend = false;
    while (!resend) {
      if (transfer::mustEnd(ch)) return false;
      std::int32_t n = readWaiting(ch);
      if (n > 0) {
        std::uint8_t first = ch.link.rxScratch[0];
        if (first == kAck) {
          transfer::peerAnswered(ch);
          return true;
        }
        if (first == kCan && peerCancelled(ch, n)) {
          abortByPeer(ch);
          return false;
        }
        resend = first == kNak || first == kWantCrc || first == kWantStream;
        continue;
      }
      std::uint64_t now = platform::nowMs();
      if (now >= deadline) {
        transfer::peerAnswered(ch);
        return true;
      }
      link::waitForInput(ch, static_cast<std::uint32_t>(deadline - now));
    }
  }
}

enum class Opened { yes, skipped, end };

Opened openEntry(Channel& ch, std::int32_t index) {
  XmodemState& x = ch.xmodem;
  const char* entry = ch.xferSettings.fileList[index];
  ch.progress.currentFileIndex.store(index);
  bool fits = transfer::buildPath(ch, entry);
  std::int64_t size = -1;
  if (fits && platform::openForRead(ch.xfer.fileHandle, ch.xfer.pathScratch)) {
    size = platform::fileSize(ch.xfer.fileHandle);
    if (size < 0 || size > 0x7FFFFFFF) {
      platform::closeFile(ch.xfer.fileHandle);
      size = -1;
    }
  }
  if (size < 0) {
    setFeedback(selector(ch), {"Can not create file ", ch.xfer.pathScratch});
    transfer::setStatus(ch, kXferFailed);
    if (!isBatch(ch)) {
      // The one file of an XModem upload is missing: nothing is left to send.
      transfer::giveUp(ch);
      return Opened::end;
    }
    if (!x.skipped) copyText(x.skippedPath, sizeof x.skippedPath, ch.xfer.pathScratch);
    x.skipped = 1;
    return Opened::skipped;
  }
  ch.progress.fileSize = static_cast<std::int32_t>(size);
  ch.progress.currentFileSize.store(static_cast<std::int32_t>(size));
  ch.progress.currentFileName.set(entry);
  ch.progress.currentBytes.store(0);
  x.blockNumber = 1;
  x.fileTotal = 0;
  transfer::setStatus(ch, kXferFileBegun);
  x.blockCount = static_cast<std::int32_t>(size / x.blockSize + (size % x.blockSize ? 1 : 0));
  return Opened::yes;
}

bool sendFile(Channel& ch, std::int32_t index) {
  if (isBatch(ch)) {
    XmodemState& x = ch.xmodem;
    buildHeaderBlock(ch.link.txBuffer, x.blockSize, ch.xferSettings.fileList[index], ch.progress.fileSize);
    if (!sendHeader(ch, blockLength(x.blockSize, 2))) return false;
  }
  return sendData(ch) && sendEndOfFile(ch);
}

}  // namespace

void xmodemSend(Channel& ch) {
  XmodemState& x = ch.xmodem;
  TransferSettings& s = ch.xferSettings;
  MemberSettings m = settingsFor(s.protocol);
  x.blockSize = m.blockSize;
  x.startChar = m.startChar;
  x.checkLength = m.checkLength;
  x.skipped = 0;
  if (!isBatch(ch)) {
    if (s.fileCount <= 0) {
      setFeedback(selector(ch), "There is no file to send: the upload list is empty.");
      transfer::setStatus(ch, kXferFailed);
      return;
    }
    s.fileCount = 1;
  }
  if (!awaitStart(ch)) return;
  ch.progress.currentFileIndex.store(0);

  for (std::int32_t i = 0; i < s.fileCount && i < kFileListSize; ++i) {
    if (transfer::mustEnd(ch)) return;
    Opened opened = openEntry(ch, i);
    if (opened == Opened::end) return;
    if (opened == Opened::skipped) continue;
    if (!sendFile(ch, i)) return;
  }
  if (isBatch(ch) && !sendBatchEnd(ch)) return;
  if (x.skipped) {
    setFeedback(selector(ch), {"Can not create file ", x.skippedPath});
    transfer::setStatus(ch, kXferFailed);
    return;
  }
  transfer::setStatus(ch, kXferComplete);
}

}  // namespace quillon
