// The XModem family receiver: asks the sender to start, assembles and
// checks blocks, holds back the last sound block until the next one (or
// EOT) shows whether padding must go, and acknowledges or refuses each.
#include <cstring>
#include <string_view>

#include "platform/file.h"
#include "platform/thread.h"
#include "protocols/xmodem/blocks.h"
#include "protocols/xmodem/exchange.h"
#include "protocols/xmodem/received_name.h"
#include "quillon/feedback_texts.h"
#include "transfer/await.h"
#include "transfer/link.h"
#include "transfer/offered_file.h"
#include "transfer/protocols.h"

namespace quillon {
namespace {

using namespace xmodem;
using transfer::Timeout;

// A block that gets no byte for this long is given up and refused.
constexpr std::uint64_t kBlockSilenceMs = 1000;
// How long the line must be quiet before a refusal goes out once bytes that
// are no block (the rest of a damaged one, copies of it behind a paused
// line) came: what follows the refusal is then the sender's answer to it.
constexpr std::uint64_t kDrainQuietMs = 500;

enum class Next { wait, end };

std::uint8_t protocolOf(const Channel& ch) { return ch.xmodem.protocol; }
bool isBatch(const Channel& ch) { return protocolOf(ch) >= kYmodem; }
bool isStreaming(const Channel& ch) { return protocolOf(ch) == kYmodemG; }

bool acceptsHeader(const Channel& ch, std::uint8_t b) {
  return b == kSoh || (b == kStx && protocolOf(ch) >= kXmodem1k);
}

void sendStart(Channel& ch) {
  link::purgeInput(ch);
  sendControl(ch, ch.xmodem.startChar);
  link::waitForInput(ch, 10);
}

// The answer to a YModem block 0: ACK and 'C', or 'G' alone.
void answerHeader(Channel& ch) {
  if (isStreaming(ch)) sendControl(ch, kWantStream);
  else sendControl(ch, kAck, kWantCrc);
}

// The answer to a YModem EOT: ACK, then the request for the next block 0.
void answerEot(Channel& ch) { sendControl(ch, kAck, isStreaming(ch) ? kWantStream : kWantCrc); }

void resetFile(XmodemState& x) {
  x.fileTotal = 0;
  x.blockHeld = 0;
  x.lastWrittenBlock = 0;
  x.blockNumber = 0;
  x.eotSeen = 0;
}

// Ends the transfer over a sequence it cannot repair: five CAN, status 1.
Next fail(Channel& ch, std::initializer_list<std::string_view> message) {
  transfer::finish(ch, transfer::Ending::failedWithCancel, message);
  return Next::end;
}

// The file cannot be created: status 1, and nothing is sent now.
Next refuseFile(Channel& ch) {
  transfer::finish(ch, transfer::Ending::failedCancelOwed, {texts::kCannotCreateFile, ch.xfer.pathScratch});
  return Next::end;
}

bool createFile(Channel& ch, const char* name, std::int32_t size) {
  XmodemState& x = ch.xmodem;
  if (!transfer::buildPath(ch, name) || !platform::createForWrite(ch.xfer.fileHandle, ch.xfer.pathScratch)) {
    return false;
  }
  x.fileOpen = 1;
  x.fileEnded = 0;
  resetFile(x);
  transfer::announceFile(ch, name, size);
  transfer::setStatus(ch, kXferFileBegun);
  return true;
}

bool openSingleFile(Channel& ch) {
  ch.xmodem.sizeLimit = -1;
  return createFile(ch, ch.xferSettings.dstFileName, 0);
}

// Writes n bytes of the block in packetBuffer; false (transfer ended) when
// the file does not take them.
bool writeData(Channel& ch, std::int32_t n) {
  XmodemState& x = ch.xmodem;
  if (x.sizeLimit >= 0 && n > x.sizeLimit - x.fileTotal) n = x.sizeLimit - x.fileTotal;
  if (n > 0 && link::writeFileBlock(ch, 3, n) != n) {
    if (!link::applicationStopped(ch)) fail(ch, {texts::kCannotWriteFile, ch.xfer.pathScratch});
    return false;
  }
  if (n > 0) x.fileTotal += n;
  ch.progress.currentBytes.store(x.fileTotal);
  return true;
}

bool writeHeld(Channel& ch) {
  XmodemState& x = ch.xmodem;
  x.lastWrittenBlock = ch.link.packetBuffer[1];
  ++x.blockNumber;
  x.blockHeld = 0;
  transfer::setStatus(ch, kXferProgress);
  return writeData(ch, x.heldLength);
}

// From here until the line is quiet, what comes is dropped, whatever it
// looks like (a byte of data may look like a block's first byte); then one
// refusal goes out.
void drainThenRefuse(Channel& ch) {
  ch.xmodem.garbage = 1;
  ch.xmodem.lastInputMs = platform::nowMs();
}

// A damaged or incomplete block: refused once, when the line is quiet (at
// once when it already is), or under YModem-G, whose sender reads no
// refusal, the end of the transfer.
Next refuseBlock(Channel& ch, bool lineQuiet) {
  if (isStreaming(ch)) {
    return fail(ch, {"A damaged block arrived while streaming; the transfer is ended."});
  }
  if (lineQuiet) {
    sendControl(ch, kNak);
  } else {
    drainThenRefuse(ch);
  }
  return Next::wait;
}

Next takeHeader(Channel& ch, const std::uint8_t* block, std::int32_t blockSize) {
  XmodemState& x = ch.xmodem;
  Header h = parseHeader(block + 3, blockSize);
  if (h.endOfBatch) {
    sendControl(ch, kAck);
    link::pause(ch, 10);
    link::purgeInput(ch);
    transfer::finish(ch, transfer::Ending::complete);
    return Next::end;
  }
  if (!takeHeaderName(ch, h) || !createFile(ch, ch.xferSettings.dstFileName, h.hasSize ? h.size : 0)) {
    return refuseFile(ch);
  }
  x.sizeLimit = h.hasSize ? h.size : -1;
  x.modified = h.modified;
  answerHeader(ch);
  return Next::wait;
}

// Takes a sound block: a header, the next block, a repeat, or a block out
// of order that ends the transfer. The held block is written only once the
// next one has come, so a repeat of it leaves it held (and trimmed at EOT).
Next takeBlock(Channel& ch, const std::uint8_t* block, std::int32_t blockSize) {
  XmodemState& x = ch.xmodem;
  std::int32_t number = block[1];
  if (isBatch(ch) && !x.fileOpen) {
    if (number == 0) return takeHeader(ch, block, blockSize);
    // Data with no file open: block 0 was lost.
    if (isStreaming(ch)) return fail(ch, {"A block arrived before its file's block 0; the transfer is ended."});
    sendControl(ch, kNak);
    return Next::wait;
  }
  bool any = x.blockHeld || x.blockNumber > 0;
  if (isBatch(ch) && number == 0 && !any) {
    // Block 0 again: its acknowledgement was lost.
    answerHeader(ch);
    return Next::wait;
  }
  std::int32_t last = x.blockHeld ? ch.link.packetBuffer[1] : x.lastWrittenBlock;
  if (number == ((last + 1) & 0xFF)) {
    if (x.blockHeld && !writeHeld(ch)) return Next::end;
    std::memcpy(ch.link.packetBuffer, block, static_cast<std::size_t>(blockLength(blockSize, x.checkLength)));
    x.heldLength = blockSize;
    x.blockHeld = 1;
    if (!isStreaming(ch)) sendControl(ch, kAck);
    return Next::wait;
  }
  if (any && number == last && !isStreaming(ch)) {
    sendControl(ch, kAck);
    return Next::wait;
  }
  char expected[12];
  char got[12];
  link::formatDecimal(expected, (last + 1) & 0xFF);
  link::formatDecimal(got, number);
  return fail(ch, {"Block ", got, " arrived where block ", expected, " was due; the transfer is ended."});
}

// Assembles the block whose first n bytes stand in rxScratch, in rxChunk
// (packetBuffer keeps the held block). Bytes beyond the block stay in
// rxScratch as the start of what follows.
Next assembleBlock(Channel& ch, std::int32_t n) {
  XmodemState& x = ch.xmodem;
  std::uint8_t* block = ch.link.rxChunk;
  std::uint8_t* rx = ch.link.rxScratch;
  std::int32_t blockSize = rx[0] == kStx ? 1024 : 128;
  std::int32_t full = blockLength(blockSize, x.checkLength);
  transfer::beginWait(ch);
  ch.feedback.clear();

  std::int32_t assembled = n < full ? n : full;
  std::memcpy(block, rx, static_cast<std::size_t>(assembled));
  x.carry = n - assembled;
  if (x.carry > 0) std::memmove(rx, rx + assembled, static_cast<std::size_t>(x.carry));
  std::uint64_t lastByte = platform::nowMs();
  while (assembled < full) {
    if (transfer::mustEnd(ch)) return Next::end;
    // The wait ends once the rest of the block (or as much of it as the
    // port can be asked for) is waiting, not on a clock; whatever came is
    // then taken in one read of at most what the block still needs.
    std::int32_t want = full - assembled;
    platform::WaitResult r = link::waitForInput(ch, kAnswerPollMs, static_cast<std::uint32_t>(want));
    if (r != platform::WaitResult::stopped) {
      std::int32_t got = link::readNow(ch, want);
      if (got > 0) {
        std::memcpy(block + assembled, rx, static_cast<std::size_t>(got));
        assembled += got;
        lastByte = platform::nowMs();
        continue;
      }
      if (r == platform::WaitResult::input) link::pause(ch, 10);  // a hung-up line yields nothing
    }
    // A block that falls silent half-way has most likely lost bytes: ask for
    // it again. A stream cannot be asked again, and its sender goes on as
    // soon as the line moves: there the silence is a pause, waited out.
    if (!isStreaming(ch) && platform::nowMs() - lastByte >= kBlockSilenceMs) {
      transfer::peerAnswered(ch);
      return refuseBlock(ch, true);
    }
    if (transfer::checkTimeout(ch) == Timeout::giveUp) {
      transfer::finish(ch, transfer::Ending::failedWithCancel);
      return Next::end;
    }
  }
  transfer::peerAnswered(ch);
  x.eotSeen = 0;
  if (!blockIsSound(block, blockSize, x.checkLength)) return refuseBlock(ch, false);
  return takeBlock(ch, block, blockSize);
}

// EOT as the only byte waiting: the first of a file is refused (a damaged
// block can look like one), the second ends the file.
Next takeEot(Channel& ch) {
  XmodemState& x = ch.xmodem;
  if (!x.fileOpen) {
    if (x.fileEnded) {
      // Our answer to the EOT was lost.
      answerEot(ch);
      return Next::wait;
    }
    if (isBatch(ch)) return Next::wait;
  }
  if (!x.eotSeen) {
    x.eotSeen = 1;
    sendControl(ch, kNak);
    return Next::wait;
  }
  // An XModem file with no block at all: created empty.
  if (!x.fileOpen && !openSingleFile(ch)) return refuseFile(ch);
  if (x.blockHeld) {
    std::int32_t length = x.sizeLimit >= 0 ? x.heldLength : trimSubCount(ch.link.packetBuffer + 3, x.heldLength);
    x.lastWrittenBlock = ch.link.packetBuffer[1];
    x.blockHeld = 0;
    ++x.blockNumber;
    if (!writeData(ch, length)) return Next::end;
  }
  // A file that ends before the size its block 0 announced is not whole.
  if (x.sizeLimit >= 0 && x.fileTotal < x.sizeLimit) {
    return fail(ch, {"The file ", ch.xfer.pathScratch, " ended before the size its sender announced."});
  }
  // The file is whole: it takes the date its sender gave it, if any.
  if (x.modified > 0) platform::setModifiedTime(ch.xfer.fileHandle, x.modified);
  platform::closeFile(ch.xfer.fileHandle);
  x.fileOpen = 0;
  transfer::setStatus(ch, kXferFileDone);
  if (isBatch(ch)) {
    answerEot(ch);
    resetFile(x);
    x.fileEnded = 1;
    return Next::wait;
  }
  sendControl(ch, kAck);
  link::pause(ch, 10);
  link::purgeInput(ch);
  transfer::finish(ch, transfer::Ending::complete);
  return Next::end;
}

// A read of nothing but EOT: one EOT, or an EOT and the sender's repeats of
// it that queued up behind it on a slow line. Mixed with other bytes an EOT
// may be noise, and counts for nothing.
bool onlyEot(const std::uint8_t* rx, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) {
    if (rx[i] != kEot) return false;
  }
  return n > 0;
}

// Looks at a read of n bytes at rxScratch.
Next takeRead(Channel& ch, std::int32_t n, bool started) {
  XmodemState& x = ch.xmodem;
  std::uint8_t first = ch.link.rxScratch[0];
  bool mayCancel = first == kCan || (!started && n >= 5 && !acceptsHeader(ch, first));
  if (mayCancel) {
    if (peerCancelled(ch, n)) {
      transfer::finish(ch, transfer::Ending::failedWithoutCancel, {"File-transfer is aborted."});
      return Next::end;
    }
    // rxScratch may hold later bytes now: what was read is dropped.
    return Next::wait;
  }
  if (first == kEot && x.fileEnded && !x.fileOpen) {
    // A batch file has ended and its end was answered: EOT copies at the
    // front of a read are the sender's repeats of it (one at its time-out
    // while the line was paused, one at our refusal of the first), sent
    // before our answer reached it. What follows them is what it sent next,
    // the next block 0 or the end of the batch, and is read on its own:
    // dropped with the copies, it would never come again from a streaming
    // sender, which has gone on, and this end would wait for it in vain.
    std::int32_t copies = 0;
    while (copies < n && ch.link.rxScratch[copies] == kEot) ++copies;
    if (copies < n) {
      x.carry = n - copies;
      std::memmove(ch.link.rxScratch, ch.link.rxScratch + copies, static_cast<std::size_t>(x.carry));
      return Next::wait;
    }
  }
  if (onlyEot(ch.link.rxScratch, n) && (started || !isBatch(ch))) return takeEot(ch);
  if (acceptsHeader(ch, first) && !x.garbage) {
    if (!isBatch(ch) && !x.fileOpen && !x.fileEnded && !openSingleFile(ch)) return refuseFile(ch);
    return assembleBlock(ch, n);
  }
  if (started && !isStreaming(ch)) drainThenRefuse(ch);
  return Next::wait;
}

}  // namespace

void xmodemReceive(Channel& ch) {
  ch.xmodem = startingState(ch.xferSettings.protocol);
  XmodemState& x = ch.xmodem;
  if (!isBatch(ch)) ch.progress.currentFileSize.store(0);
  transfer::beginWait(ch);
  ch.feedback.clear();
  transfer::setStatus(ch, kXferStarted);
  sendStart(ch);

  bool started = false;
  for (;;) {
    if (transfer::mustEnd(ch)) return;
    std::int32_t n = x.carry > 0 ? x.carry : readWaiting(ch);
    x.carry = 0;
    if (n > 0) {
      std::uint8_t first = ch.link.rxScratch[0];
      bool opens = acceptsHeader(ch, first) || (first == kEot && n == 1 && !isBatch(ch));
      if (started || opens) {
        transfer::peerAnswered(ch);
        if (!started) {
          ch.progress.currentFileIndex.store(0);
          ch.feedback.clear();
        }
        started = started || acceptsHeader(ch, first);
      }
      if (takeRead(ch, n, started) == Next::end) return;
      if (started || opens) {
        transfer::beginWait(ch);
        ch.feedback.clear();
      }
      continue;
    }
    std::uint64_t quietFor = platform::nowMs() - x.lastInputMs;
    if (x.garbage && quietFor >= kDrainQuietMs) {
      // The line is quiet after bytes that were no block: ask for the block.
      x.garbage = 0;
      sendControl(ch, kNak);
    }
    switch (transfer::checkTimeout(ch)) {
      case Timeout::giveUp:
        transfer::finish(ch, transfer::Ending::failedWithCancel);
        return;
      case Timeout::retry:
        // A lost answer would leave both ends waiting: ask again.
        if (started) sendControl(ch, kNak);
        else sendStart(ch);
        break;
      case Timeout::none:
        break;
    }
    std::uint64_t wait = x.garbage && kDrainQuietMs - quietFor < kAnswerPollMs ? kDrainQuietMs - quietFor : kAnswerPollMs;
    link::waitForInput(ch, static_cast<std::uint32_t>(wait));
  }
}

}  // namespace quillon
