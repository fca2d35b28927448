// The XModem family sender: waits for the receiver's start character, then
// sends each file of the upload list (YModem: after its block 0), ends each
// file with EOT and a YModem batch with the all-zero block 0.
#include <cstring>

#include "platform/file.h"
#include "platform/thread.h"
#include "protocols/xmodem/blocks.h"
#include "protocols/xmodem/exchange.h"
#include "quillon/feedback_texts.h"
#include "transfer/await.h"
#include "transfer/link.h"
#include "transfer/offered_file.h"
#include "transfer/protocols.h"

namespace quillon {
namespace {

using namespace xmodem;
using transfer::AtFlag;
using transfer::Awaited;
using transfer::Heard;

// How long the end-of-batch block waits for its ACK: a few seconds, not a
// 20 s flag, yet longer than a receiver takes to refuse the block when it
// broke off on the way (this library's after a second of silence, checked
// every quarter second), which it must still be able to ask for again.
constexpr std::uint64_t kBatchEndAnswerMs = 4000;

bool isBatch(const Channel& ch) { return ch.xmodem.protocol >= kYmodem; }
bool isStreaming(const Channel& ch) { return ch.xmodem.protocol == kYmodemG; }

// The receiver cancelled: nothing more goes to it.
void abortByPeer(Channel& ch) {
  transfer::finish(ch, transfer::Ending::failedWithoutCancel, {"File-Transfer is aborted."});
}

// The line time of length bytes at the port's speed (ten bits a byte).
std::uint32_t lineTimeMs(const Channel& ch, std::int32_t length) {
  std::uint32_t baud = ch.xfer.line.baudRate;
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
  auto look = [&] {
    std::int32_t n = readWaiting(ch);
    if (n <= 0) return Heard::nothing;
    std::uint8_t last = ch.link.rxScratch[n - 1];
    if (last == x.startChar) return Heard::answer;
    if (peerCancelled(ch, n)) {
      abortByPeer(ch);
      return Heard::ended;
    }
    if (last == kNak && (x.protocol == kXmodemCrc || x.protocol == kXmodem1k)) {
      // The receiver asks for checksum blocks: XModem-CRC sends plain
      // XModem, XModem-1K keeps its 1K blocks with the checksum. Only this
      // run changes; the protocol setting stays as the application made it.
      x.checkLength = 1;
      x.startChar = kNak;
      return Heard::answer;
    }
    if (n < 5 && last == kWantCrc) {
      // The receiver wants CRC blocks: YModem-G falls back to YModem with
      // acknowledgements, XModem moves up to XModem-1K. Unlike the checksum
      // fallback, this one is the application's to see: the protocol
      // setting changes with the run and keeps the new member.
      if (x.protocol == kYmodemG) {
        x.protocol = ch.xferSettings.protocol = kYmodem;
      } else if (x.protocol == kXmodem) {
        x.protocol = ch.xferSettings.protocol = kXmodem1k;
        x.blockSize = 1024;
        x.checkLength = 2;
      }
      return Heard::answer;
    }
    return Heard::nothing;
  };
  if (transfer::await(ch, {.start = transfer::Start::asIs, .sleepMs = kAnswerPollMs}, look) != Awaited::answer) {
    return false;
  }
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
    auto look = [&] {
      std::int32_t n = readWaiting(ch);
      if (n > 0 && ch.link.rxScratch[0] == kCan && peerCancelled(ch, n)) {
        abortByPeer(ch);
        return Heard::ended;
      }
      for (std::int32_t i = 0; i < n; ++i) {
        std::uint8_t b = ch.link.rxScratch[i];
        if (b == kAck) {
          acked = true;
        } else if (b == kWantCrc || b == kWantStream) {
          return acked || isStreaming(ch) ? Heard::answer : Heard::reply;
        } else if (b == kNak) {
          return Heard::reply;
        }
      }
      return Heard::nothing;
    };
    Awaited heard = transfer::await(ch, {.start = transfer::Start::asIs, .sleepMs = kAnswerPollMs}, look,
                                    [] { return AtFlag::stop; });
    if (heard == Awaited::ended) return false;
    if (heard == Awaited::answer) return copies == 1 || settle(ch, length, sentAt, false);
    // A refusal is an answer, so the wait starts afresh; a flag is not, and
    // the ticks run on to the give-up of a silent receiver.
    if (heard == Awaited::reply) {
      if (!settle(ch, length, sentAt, true)) return false;
      transfer::beginWait(ch);
    }
    // txBuffer still holds block 0: it goes out again as it was.
  }
}

// Waits for the answer to the data block in txBuffer.
Answer awaitBlockAnswer(Channel& ch) {
  XmodemState& x = ch.xmodem;
  bool refused = false;
  // The block has only just gone out, so the wait comes first: a read
  // before it would find nothing and cost a call per block.
  auto look = [&] {
    std::int32_t n = readWaiting(ch);
    if (n <= 0) return Heard::nothing;
    std::uint8_t first = ch.link.rxScratch[0];
    if (first == kAck) return Heard::answer;
    // A CRC receiver asks again with 'C': also when it made YModem-G
    // fall back to YModem or XModem move up to XModem-1K, where the start
    // character stays what the selected protocol awaits.
    bool asksAgain = first == kWantCrc && x.checkLength == 2;
    if (first == kNak || first == x.startChar || asksAgain) {
      refused = true;
      return Heard::answer;
    }
    if (first == kCan && peerCancelled(ch, n)) {
      abortByPeer(ch);
      return Heard::ended;
    }
    return Heard::nothing;
  };
  if (transfer::await(ch, {.sleepMs = kAnswerPollMs, .sleepFirst = true}, look) != Awaited::answer) {
    return Answer::end;
  }
  return refused ? Answer::refused : Answer::accepted;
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
    transfer::finish(ch, transfer::Ending::failedWithCancel, {"Can not read file ", ch.xfer.pathScratch});
    return false;
  }
  x.fileTotal += got;
  // A short tail goes in a 128-byte block, and so does everything after it.
  if (x.blockSize == 1024 && got <= 128) x.blockSize = 128;
  padWithSub(ch.link.txBuffer + 3 + got, x.blockSize - got);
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
  auto look = [&] {
    std::int32_t n = readWaiting(ch);
    for (std::int32_t i = 0; i < n; ++i) {
      if (isNextRequest(ch.link.rxScratch[i])) return Heard::answer;
    }
    if (n > 0 && ch.link.rxScratch[0] == kCan && peerCancelled(ch, n)) {
      abortByPeer(ch);
      return Heard::ended;
    }
    return Heard::nothing;
  };
  Awaited heard = transfer::await(ch, {.sleepMs = kAnswerPollMs}, look, [] { return AtFlag::stop; });
  if (heard == Awaited::flag) transfer::peerAnswered(ch);
  return heard != Awaited::ended;
}

// EOT until the receiver acknowledges it. The repeats keep the silence
// counting: at the sixth flag the transfer fails, and the receiver, which
// has the whole file, is sent nothing. A copy sent at a flag, or at a
// refusal that came only from the receiver's time-out, may still be on its
// way when the ACK comes (a paused line holds the first EOT and its copies
// one behind the other), and a batch receiver answers such a repeat of an
// end it took with its ACK and request again: those answers are dropped
// until the line is quiet, or the next block 0, or the end of the batch,
// would take one for its own.
bool sendEndOfFile(Channel& ch) {
  platform::closeFile(ch.xfer.fileHandle);
  ch.feedback.clear();
  bool requested = false;
  auto look = [&] {
    std::int32_t n = readWaiting(ch);
    if (n <= 0) return Heard::nothing;
    const std::uint8_t* rx = ch.link.rxScratch;
    if (rx[0] == kCan && peerCancelled(ch, n)) {
      abortByPeer(ch);
      return Heard::ended;
    }
    // The answers to an EOT and to its repeat can come in one read (a
    // NAK, then the ACK): the ACK anywhere in it ends the file.
    std::int32_t ack = 0;
    while (ack < n && rx[ack] != kAck) ++ack;
    if (ack == n) return Heard::reply;
    for (std::int32_t i = ack + 1; i < n; ++i) requested = requested || isNextRequest(rx[i]);
    return Heard::answer;
  };
  const transfer::WaitPlan plan{.start = transfer::Start::resume,
                                .sleepMs = kAnswerPollMs,
                                .atLastFlag = transfer::Ending::failedCancelOwed};
  bool answersOwed = false;
  for (;;) {
    sendControl(ch, kEot);
    std::uint64_t sentAt = platform::nowMs();
    link::waitForInput(ch, 10);
    Awaited heard = transfer::await(ch, plan, look, [] { return AtFlag::stop; });
    if (heard == Awaited::ended) return false;
    if (heard == Awaited::answer) {
      transfer::setStatus(ch, kXferFileDone);
      if (!isBatch(ch)) return true;
      // The request for the next block 0 was made with the ACK or during
      // the quiet that follows (a receiver asks at once): it is not awaited
      // again.
      if (answersOwed) return settle(ch, 1, sentAt, false);
      return requested || awaitNextRequest(ch);
    }
    answersOwed = answersOwed || heard == Awaited::flag || platform::nowMs() - sentAt > kSlowRefusalMs;
  }
}

// The end-of-batch block, resent while the receiver refuses it. Every file
// has been acknowledged by then, so an ACK that does not come within a
// moment is taken as lost (rb's last one often is on ptys, where lrzsz
// flushes its output at exit): the batch counts as delivered.
bool sendBatchEnd(Channel& ch) {
  for (;;) {
    sendEndOfBatch(ch);
    const std::uint64_t deadline = platform::nowMs() + kBatchEndAnswerMs;
    auto look = [&] {
      std::int32_t n = readWaiting(ch);
      if (n > 0) {
        std::uint8_t first = ch.link.rxScratch[0];
        if (first == kAck) return Heard::answer;
        if (first == kCan && peerCancelled(ch, n)) {
          abortByPeer(ch);
          return Heard::ended;
        }
        bool resend = first == kNak || first == kWantCrc || first == kWantStream;
        return resend ? Heard::reply : Heard::again;
      }
      // No flag is awaited here: the wait ends by its own clock.
      std::uint64_t now = platform::nowMs();
      if (now >= deadline) return Heard::answer;
      link::waitForInput(ch, static_cast<std::uint32_t>(deadline - now));
      return Heard::again;
    };
    Awaited heard = transfer::await(ch, {}, look);
    if (heard != Awaited::reply) return heard == Awaited::answer;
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
    if (!isBatch(ch)) {
      // The one file of an XModem upload is missing: nothing is left to send.
      transfer::finish(ch, transfer::Ending::failedWithCancel, {texts::kCannotCreateFile, ch.xfer.pathScratch});
      return Opened::end;
    }
    // The batch goes on with the next entry; the status says for now that
    // one failed.
    setFeedback(ch, {texts::kCannotCreateFile, ch.xfer.pathScratch});
    transfer::setStatus(ch, kXferFailed);
    if (!x.skipped) copyText(x.skippedPath, sizeof x.skippedPath, ch.xfer.pathScratch);
    x.skipped = 1;
    return Opened::skipped;
  }
  transfer::announceFile(ch, entry, static_cast<std::int32_t>(size));
  x.blockNumber = 1;
  x.fileTotal = 0;
  transfer::setStatus(ch, kXferFileBegun);
  x.blockCount = static_cast<std::int32_t>(size / x.blockSize + (size % x.blockSize ? 1 : 0));
  return Opened::yes;
}

bool sendFile(Channel& ch, std::int32_t index) {
  if (isBatch(ch)) {
    XmodemState& x = ch.xmodem;
    platform::File& f = ch.xfer.fileHandle;
    buildHeaderBlock(ch.link.txBuffer, x.blockSize, ch.xferSettings.fileList[index], ch.progress.fileSize,
                     platform::modifiedTime(f), platform::fileMode(f));
    if (!sendHeader(ch, blockLength(x.blockSize, 2))) return false;
  }
  return sendData(ch) && sendEndOfFile(ch);
}

}  // namespace

void xmodemSend(Channel& ch) {
  TransferSettings& s = ch.xferSettings;
  ch.xmodem = startingState(s.protocol);
  XmodemState& x = ch.xmodem;
  if (!isBatch(ch)) {
    // One file per run: the list keeps only its first entry.
    if (s.fileCount <= 0) {
      transfer::finish(ch, transfer::Ending::failedWithoutCancel,
                       {"There is no file to send: the upload list is empty."});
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
    transfer::finish(ch, transfer::Ending::failedWithoutCancel, {texts::kCannotCreateFile, x.skippedPath});
    return;
  }
  transfer::finish(ch, transfer::Ending::complete);
}

}  // namespace quillon
