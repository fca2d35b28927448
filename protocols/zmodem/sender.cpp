// The ZModem sender: invite the receiver, then for each listed file offer it
// with ZFILE, stream it from the position the receiver asks for, end it with
// ZEOF; close the batch with ZFIN and "OO".
#include <cstring>

#include "platform/file.h"
#include "protocols/routines.h"
#include "protocols/wire/offer.h"
#include "protocols/zmodem/file_info.h"
#include "protocols/zmodem/frames.h"
#include "quillon/feedback_texts.h"
#include "transfer/await.h"
#include "transfer/link.h"
#include "transfer/offered_file.h"
#include "transfer/watchdog.h"

namespace quillon::zmodem {
namespace {

using transfer::AtFlag;
using transfer::Awaited;
using transfer::Ending;
using transfer::Heard;

constexpr std::int32_t kBlockSize = 1024;
constexpr std::int64_t kLargestFile = 0x7FFFFFFF;
constexpr int kZfinSends = 3;
constexpr std::uint64_t kZfinAnswerMs = 2000;
constexpr const char* kResendText = "The receiver side of ZModem is asking resending data.";
// A failure always leaves a message, also when the receiver ends it.
constexpr const char* kAbortedText = "File-Transfer is aborted.";
constexpr const char* kRefusedText =
    "The ZModem receiver kept asking for the data from the same position and took none of it for two minutes; "
    "the transfer is stopped.";

// The working values of one batch.
struct Batch {
  std::int32_t file;           // the list entry offered or sent
  std::int32_t bufferSize;     // the receiver's; 0 takes a continuous stream
  std::int32_t position;       // next byte to send
  std::int32_t startPosition;  // of the first ZRPOS: the base of currentBytes
  std::int32_t sinceHeader;    // data bytes since the last ZDATA header
  std::int32_t headerLength;   // a ZDATA header built in txBuffer, to go out with the next subpacket
  bool cut;                    // unsent output was dropped: the stream may end inside an escape
  // While data stream the watchdog is off, unless the receiver keeps
  // refusing them: from a ZRPOS that asks for no position beyond the
  // furthest it has asked for (or acknowledged), the watchdog counts, and it
  // goes on counting as long as such refusals come less than a flag's period
  // apart. Progress (a position further on, the file's end) stops it.
  std::int32_t furthest;
  bool stuck;                        // the watchdog counts since such a ZRPOS
  transfer::Deadline refusalsLapse;  // a flag's period after the last one
};

constexpr std::uint64_t kFlagPeriodMs = static_cast<std::uint64_t>(transfer::kTicksPerFlag) * transfer::kTickMs;

// What ends a phase of the conversation.
enum class Next { goOn, streamFrom, fileDone, skip, ended };

const char* entryOf(const Channel& ch, std::int32_t file) { return ch.xferSettings.fileList[file]; }

// The batch goes on with the entry file; the application sees which.
void moveTo(Channel& ch, Batch& b, std::int32_t file) {
  b.file = file;
  ch.progress.currentFileIndex.store(file);
}

// The pause between two header reads while the receiver's answer is
// awaited (none while the read-ahead still holds bytes to look at) lasts
// until input comes or the watchdog could raise its flag: on a slow line
// the answer comes only once the line has carried what is queued, many
// seconds of it, and each wake-up before then is wasted.
constexpr std::uint32_t kIdleSliceMs = 10;

// The information subpacket of the open file, built at out; its length.
std::int32_t buildInfo(Channel& ch, const char* entry, std::uint8_t* out) {
  std::int32_t n = wire::announcedName(entry, out);
  out[n++] = 0;
  platform::File& f = ch.xfer.fileHandle;
  n += wire::announcedFacts(ch.progress.fileSize, platform::modifiedTime(f), platform::fileMode(f), out + n);
  out[n++] = 0;
  return n;
}

void sendFileOffer(Channel& ch) {
  Header offer = headerAt(kZfile, 0);
  offer.data[3] = 1;  // ZCBIN: binary
  zSendBinHeader(ch, offer);
}

void sendInfo(Channel& ch, const Batch& b) {
  std::uint8_t* info = ch.link.packetBuffer;
  zSendDataSubpacket(ch, {info, buildInfo(ch, entryOf(ch, b.file), info), kZcrcw});
}

// A position outside the file is answered from its end, so that ZCRCE and
// ZEOF follow at once.
std::int32_t askedPosition(Channel& ch) {
  std::uint32_t asked = zHeaderPosition(ch);
  std::int32_t size = ch.progress.fileSize;
  return asked > static_cast<std::uint32_t>(size) ? size : static_cast<std::int32_t>(asked);
}

// The receiver has cancelled (ZCAN, ZABORT or ZFIN to an offer, or five
// CAN): nothing more goes to it, and the file is closed.
Next endedByReceiver(Channel& ch) {
  transfer::finish(ch, Ending::failedWithoutCancel, {kAbortedText});
  return Next::ended;
}

// A position the receiver asks for or acknowledges: progress when it lies
// beyond the furthest so far.
bool progressTo(Batch& b, std::int32_t position) {
  if (position <= b.furthest) return false;
  b.furthest = position;
  b.stuck = false;
  return true;
}

// A ZRPOS: unless it shows progress, a refusal, and the watchdog counts.
void refusedAt(Channel& ch, Batch& b, std::int32_t position) {
  if (progressTo(b, position)) return;
  b.refusalsLapse = transfer::Deadline::in(kFlagPeriodMs);
  if (!b.stuck) transfer::beginWait(ch);
  b.stuck = true;
}

// A wait for an answer while data stream: while the receiver keeps
// refusing, the count since the first refusal runs on.
transfer::Start waitStart(Channel& ch, const Batch& b) {
  if (!b.stuck) return transfer::Start::fresh;
  transfer::resumeCount(ch);
  return transfer::Start::asIs;
}

// The receiver asks for a position: what has not left yet is behind it, and
// would only stand between the receiver and the new ZDATA header.
void reposition(Channel& ch, Batch& b) {
  link::discardUnsent(ch);
  b.cut = true;
  b.position = askedPosition(ch);
  refusedAt(ch, b, b.position);
  std::int32_t done = b.position - b.startPosition;
  ch.progress.currentBytes.store(done < 0 ? 0 : done);
  setFeedback(ch, kResendText);
}

// The sixth flag may come while a subpacket waits for a line the refusing
// receiver does not drain: the write is abandoned, and the refusals are
// still why the transfer ends. What the line never took goes, so that the
// cancel is next on the wire.
void endRefusedInWrite(Channel& ch) {
  link::discardUnsent(ch);
  ch.link.writeAbandoned = false;
  transfer::finish(ch, Ending::failedWithCancel, {kRefusedText});
}

// A wait or write that ended the routine: while the receiver refuses, a
// write abandoned at the sixth flag ends the transfer with the refusals'
// text.
Next endedWhile(Channel& ch, const Batch& b) {
  if (b.stuck && transfer::stopOf(ch) == transfer::Stop::writeAbandoned) endRefusedInWrite(ch);
  return Next::ended;
}

// What the sixth flag of a wait says: while the receiver refuses, why.
std::string_view lastFlagText(const Batch& b) { return b.stuck ? std::string_view{kRefusedText} : std::string_view{}; }

bool invite(Channel& ch, Batch& b) {
  bool due = true;
  auto look = [&] {
    if (due) {
      static constexpr std::uint8_t kRz[] = {'r', 'z', 0x0D};
      link::transmit(ch, kRz);
      link::purgeInput(ch);
      zSendHexHeader(ch, headerAt(kZrqinit, 0));
      due = false;
    }
    int type = zReadHeader(ch);
    if (type == kZrinit) return Heard::answer;
    if (type == kZchallenge) {
      // The challenge's four bytes go back as they came.
      Header ack{kZack, {}};
      std::memcpy(ack.data, ch.zmodem.zHeader, sizeof ack.data);
      zSendHexHeader(ch, ack);
      due = true;
      return Heard::alive;
    }
    if (type == kZcan) {
      endedByReceiver(ch);
      return Heard::ended;
    }
    if (type >= 0) {
      due = true;
      return Heard::again;
    }
    // Not after a time-out: the invitation goes out again first.
    return Heard::nothing;
  };
  auto atFlag = [&] {
    due = true;
    return AtFlag::again;
  };
  if (transfer::await(ch, {.start = transfer::Start::asIs, .sleepMs = kIdleSliceMs}, look, atFlag) !=
      Awaited::answer) {
    return false;
  }
  b.bufferSize = ch.zmodem.zHeader[0] + 256 * ch.zmodem.zHeader[1];
  ch.zmodem.escapeControls = ch.zmodem.zHeader[3] & 0x40;
  moveTo(ch, b, 0);
  return true;
}

Next offerFile(Channel& ch, Batch& b) {
  const char* entry = entryOf(ch, b.file);
  sendFileOffer(ch);
  bool tooLarge = false;
  std::int32_t infoLength = zBuildFileInfo(ch, b.file, tooLarge);
  if (infoLength == 0) {
    if (tooLarge) {
      transfer::finish(ch, Ending::failedWithCancel,
                       {"The file ", entry, " is too large for ZModem (2 GiB or more)."});
      return Next::ended;
    }
    transfer::finish(ch, Ending::failedWithoutCancel, {texts::kCannotCreateFile, entry});
    return Next::ended;
  }
  transfer::setStatus(ch, kXferFileBegun);
  link::purgeInput(ch);
  zSendDataSubpacket(ch, {ch.link.packetBuffer, infoLength, kZcrcw});
  Next next = Next::ended;
  auto look = [&] {
    switch (zReadHeader(ch)) {
      case kZskip:
        moveTo(ch, b, b.file + 1);
        platform::closeFile(ch.xfer.fileHandle);
        next = Next::skip;
        return Heard::answer;
      case kZabort:
      case kZfin:
      case kZcan:
        endedByReceiver(ch);
        return Heard::ended;
      case kZrpos:
        next = Next::streamFrom;
        return Heard::reply;
      case kBad:
        return Heard::nothing;
      default:
        return Heard::again;
    }
  };
  auto atFlag = [&] {
    // The offer or its answer may have been lost on the way.
    sendFileOffer(ch);
    sendInfo(ch, b);
    return AtFlag::wait;
  };
  // Past the last flag the receiver has heard the offer for two minutes
  // without answering: the transfer fails without a cancel of its own.
  const transfer::WaitPlan plan{.sleepMs = kIdleSliceMs, .sleepFirst = true, .atLastFlag = Ending::failedCancelOwed};
  if (transfer::await(ch, plan, look, atFlag) == Awaited::ended) return Next::ended;
  return next;
}

// After ZCRCW: waits for the ZACK; a ZRPOS instead repositions.
Next awaitAck(Channel& ch, Batch& b) {
  Next next = Next::goOn;
  auto look = [&] {
    int type = zReadHeader(ch);
    if (type == kZack) {
      // While the receiver refuses, only a ZACK that shows progress stops
      // the count.
      progressTo(b, askedPosition(ch));
      return b.stuck ? Heard::reply : Heard::answer;
    }
    if (type == kZrpos) {
      next = Next::streamFrom;
      return Heard::reply;
    }
    if (type == kZcan) {
      endedByReceiver(ch);
      return Heard::ended;
    }
    return Heard::nothing;
  };
  const transfer::WaitPlan plan{.start = waitStart(ch, b), .sleepMs = kIdleSliceMs, .lastFlagText = lastFlagText(b)};
  if (transfer::await(ch, plan, look) == Awaited::ended) return endedWhile(ch, b);
  return next;
}

// After ZCRCE: ZEOF until the receiver's ZRINIT; a ZRPOS repositions.
Next endFile(Channel& ch, Batch& b) {
  auto sendEof = [&] { sendHexHeaderAt(ch, kZeof, static_cast<std::uint32_t>(b.position)); };
  transfer::startWait(ch, waitStart(ch, b));
  sendEof();
  bool reposition = false;
  auto look = [&] {
    int type = zReadHeader(ch);
    if (type == kZrinit) return Heard::answer;
    if (type == kZrpos) {
      reposition = true;
      return Heard::reply;
    }
    if (type == kZcan) {
      endedByReceiver(ch);
      return Heard::ended;
    }
    return Heard::nothing;
  };
  auto atFlag = [&] {
    sendEof();
    return AtFlag::wait;
  };
  const transfer::WaitPlan plan{
      .start = transfer::Start::asIs, .sleepMs = kIdleSliceMs, .sleepFirst = true, .lastFlagText = lastFlagText(b)};
  Awaited heard = transfer::await(ch, plan, look, atFlag);
  if (heard == Awaited::ended) return endedWhile(ch, b);
  if (reposition) return Next::streamFrom;
  moveTo(ch, b, b.file + 1);
  platform::closeFile(ch.xfer.fileHandle);
  transfer::setStatus(ch, kXferFileDone);
  return Next::fileDone;
}

// While the receiver refuses: a flag's period without a refusal ends the
// count, the sixth flag the transfer. (The flags between may have been seen
// by a write that waited for the line.) False when it ended.
bool stillRefused(Channel& ch, Batch& b) {
  if (b.refusalsLapse.passed()) {
    b.stuck = false;
    transfer::peerAnswered(ch);
    return true;
  }
  if (transfer::checkTimeout(ch) != transfer::Timeout::giveUp) return true;
  transfer::finish(ch, Ending::failedWithCancel, {kRefusedText});
  return false;
}

// The ZDATA header goes out in one write with the subpacket after it: one
// wake-up of the receiver instead of two. After dropped output the stream
// the receiver has seen may end in a ZDLE, which would take the header's '*'
// with it (rz then misses the header and hunts on through the frame): one
// more '*' leads in, as any number may.
void buildDataHeader(Channel& ch, Batch& b) {
  std::int32_t lead = 0;
  if (b.cut) ch.link.txBuffer[lead++] = '*';
  b.cut = false;
  b.headerLength =
      lead + zBuildBinHeader(ch, headerAt(kZdata, static_cast<std::uint32_t>(b.position)), ch.link.txBuffer + lead);
  b.sinceHeader = 0;
}

// The next block from b.position into packetBuffer: its length (0 at the
// size announced, even if the file grows meanwhile), or -1 when the file can
// not be read.
std::int32_t readBlock(Channel& ch, const Batch& b) {
  std::int32_t want = ch.progress.fileSize - b.position;
  if (want > kBlockSize) want = kBlockSize;
  if (want <= 0) return 0;
  std::int32_t n = link::readFileBlock(ch, ch.link.packetBuffer, 0, want);
  return n > 0 ? n : -1;
}

// Streams the file from the ZRPOS in zHeader to its ZEOF and the receiver's
// ZRINIT, repositioning whenever the receiver asks.
Next streamFile(Channel& ch, Batch& b) {
  b.position = b.startPosition = b.furthest = askedPosition(ch);
  b.stuck = false;
  const bool paced = b.bufferSize == 0 && ch.line.modemCallUsed.load() != 0;
  for (;;) {
    if (!b.stuck) transfer::peerAnswered(ch);  // no watchdog while data stream
    buildDataHeader(ch, b);
    platform::seekTo(ch.xfer.fileHandle, static_cast<std::uint32_t>(b.position));
    if (b.bufferSize == 0) link::purgeInput(ch);
    Next next = Next::goOn;
    std::int32_t ready = -1;  // a block read while a ZACK was awaited
    while (next == Next::goOn) {
      if (transfer::mustReturn(ch)) return endedWhile(ch, b);
      if (b.stuck && !stillRefused(ch, b)) return Next::ended;
      std::int32_t n = ready >= 0 ? ready : readBlock(ch, b);
      ready = -1;
      if (n < 0) {
        transfer::finish(ch, Ending::failedWithCancel, {"Can not read file ", entryOf(ch, b.file)});
        return Next::ended;
      }
      ch.progress.currentBytes.fetch_add(n);
      b.position += n;
      if (b.bufferSize != 0) b.sinceHeader += n;
      std::uint8_t end = kZcrcg;
      if (b.position == ch.progress.fileSize) {
        end = kZcrce;
      } else if (b.bufferSize != 0 && b.sinceHeader > b.bufferSize) {
        end = kZcrcw;
      }
      zSendDataSubpacket(ch, {ch.link.packetBuffer, n, end}, b.headerLength);
      b.headerLength = 0;
      if (paced) link::pause(ch, 10);
      transfer::setStatus(ch, kXferProgress);
      if (end == kZcrce) {
        next = endFile(ch, b);
        if (next != Next::streamFrom) return next;
      } else if (end == kZcrcw) {
        // The next block is read while the ZACK is on its way; a ZRPOS
        // instead reads again from where it asks.
        ready = readBlock(ch, b);
        next = awaitAck(ch, b);
        if (next == Next::ended) return next;
        if (next == Next::goOn) {
          if (!b.stuck) transfer::peerAnswered(ch);
          buildDataHeader(ch, b);
        }
      } else if (zInputWaiting(ch)) {
        int type = zReadHeader(ch);
        if (type == kZrpos) next = Next::streamFrom;
        if (type == kZcan) return endedByReceiver(ch);
      }
    }
    reposition(ch, b);
  }
}

void endBatch(Channel& ch) {
  if (transfer::mustReturn(ch)) return;
  link::waitForInput(ch, 10);
  // The receiver's ZFIN may be lost or damaged: ask again a few times.
  // The header reads wait for themselves; the flags are not looked at.
  auto look = [&] { return zReadHeader(ch) == kZfin ? Heard::reply : Heard::nothing; };
  for (int send = 0; send < kZfinSends; ++send) {
    sendHexHeaderAt(ch, kZfin, 0);
    link::waitForInput(ch, 10);
    const transfer::WaitPlan plan{.start = transfer::Start::asIs, .until = transfer::Deadline::in(kZfinAnswerMs)};
    Awaited heard = transfer::await(ch, plan, look);
    // Only a stop or a line gone ends the batch here: every file is
    // acknowledged, so a last frame the line never took changes nothing.
    if (link::stopRequested(ch)) return;
    if (heard == Awaited::reply) break;
  }
  static constexpr std::uint8_t kOverAndOut[] = {'O', 'O'};
  link::transmit(ch, kOverAndOut);
  link::pause(ch, 10);
  link::purgeInput(ch);
  // The receiver's ZFIN ended the batch: a line gone now does not undo that.
  transfer::finish(ch, Ending::complete);
}

}  // namespace

std::int32_t zBuildFileInfo(Channel& ch, std::int32_t file, bool& tooLarge) noexcept {
  const char* entry = entryOf(ch, file);
  tooLarge = false;
  if (!transfer::buildPath(ch, entry)) return 0;
  if (!platform::openForRead(ch.xfer.fileHandle, ch.xfer.pathScratch)) return 0;
  std::int64_t size = platform::fileSize(ch.xfer.fileHandle);
  if (size < 0 || size > kLargestFile) {
    tooLarge = size > kLargestFile;
    platform::closeFile(ch.xfer.fileHandle);
    return 0;
  }
  transfer::announceFile(ch, entry, static_cast<std::int32_t>(size));
  return buildInfo(ch, entry, ch.link.packetBuffer);
}

}  // namespace quillon::zmodem

namespace quillon {

void zmodemSend(Channel& ch) {
  using namespace zmodem;
  transfer::setStatus(ch, kXferStarted);
  ch.zmodem.cancelRun = 0;
  transfer::beginWait(ch);
  setFeedback(ch, "");
  Batch batch{};
  if (!invite(ch, batch)) return;
  while (batch.file < ch.xferSettings.fileCount) {
    if (transfer::mustReturn(ch)) return;
    Next next = offerFile(ch, batch);
    if (next == Next::streamFrom) next = streamFile(ch, batch);
    if (next == Next::ended) return;
  }
  endBatch(ch);
}

}  // namespace quillon
