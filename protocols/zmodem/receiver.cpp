// The ZModem receiver: announce itself with ZRINIT (and answer a ZRQINIT),
// then take each ZFILE into workDir and its data until ZFIN. Damage costs a
// ZRPOS at the received count and nothing else: no byte is written out of
// place.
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

namespace quillon::zmodem {
namespace {

using transfer::AtFlag;
using transfer::Ending;
using transfer::Heard;

constexpr std::int32_t kNameCapacity = 100;
constexpr std::uint32_t kAdvertisedBuffer = 2048;
constexpr std::uint8_t kReceiverFlags = 0x47;  // CANFDX, CANOVIO, CANBRK, ESCCTL
// A failure always leaves a message, also when the sender ends it.
constexpr const char* kAbortedText = "File-Transfer is aborted.";
// The watchdog counts from the last progress (a file begun, data written,
// a file ended), not from the last bytes: a sender whose data never arrive
// whole, asked again and again, would otherwise keep the transfer going for
// ever.
constexpr const char* kNoProgressText =
    "Nothing arrived whole from the ZModem sender for two minutes, though it was asked again for the data; "
    "the transfer is stopped.";

struct Reception {
  bool senderSpoke;       // a header has come from the sender
  bool fileOpen;          // fileHandle holds the file being received
  bool firstFileSeen;     // a ZRQINIT is no longer answered after this
  bool fileDone;          // a file has ended: the later ZRINIT is the one to repeat
  bool justClosed;        // the last file ended by its ZEOF, nothing since
  bool refused;           // the sender was asked again since the last flag or the last progress
  std::int64_t modified;  // the open file's modification time as offered; 0: none
  std::int32_t count;     // bytes written to the open file
  bool joinedAsked;       // a subpacket that looked like two run together was asked for again,
  std::int32_t joinedAt;  // at this count
  std::int32_t closedCount;
  char openName[kNameCapacity];
};

// The information subpacket: its name (separators dropped) into out.
wire::Offer readOffer(const Channel& ch, char* out) {
  return wire::parseOffer(ch.zmodem.subpacket, ch.link.rxDataLen, out, kNameCapacity);
}

void sendFirstZrinit(Channel& ch) {
  Header init = headerAt(kZrinit, kAdvertisedBuffer);
  init.data[3] = kReceiverFlags;
  zSendHexHeader(ch, init);
}

// Asks the sender to go on from the received count.
void askFromCount(Channel& ch, const Reception& r) {
  sendHexHeaderAt(ch, kZrpos, static_cast<std::uint32_t>(r.count));
}

// What came is of no use (damaged, out of place): asks again. The watchdog's
// count since the last progress runs on.
void askAgain(Channel& ch, Reception& r) {
  askFromCount(ch, r);
  r.refused = true;
}

// The file moved on: the watchdog counts afresh.
void progressed(Channel& ch, Reception& r) {
  transfer::resetTick(ch);
  r.refused = false;
}

void refuseFile(Channel& ch) {
  transfer::finish(ch, Ending::failedWithCancel, {texts::kCannotCreateFile, ch.xfer.pathScratch});
}

// A ZFILE header has come: its information subpacket, then the file.
// False when the routine must return.
bool takeFile(Channel& ch, Reception& r) {
  if (zReadDataSubpacket(ch) != kGotCrcw) {
    transfer::resumeCount(ch);
    return true;
  }
  char name[kNameCapacity];
  wire::Offer offer = readOffer(ch, name);
  if (r.fileOpen && r.count == 0 && std::strcmp(name, r.openName) == 0) {
    // The same offer again: our ZRPOS was lost.
    sendHexHeaderAt(ch, kZrpos, 0);
    transfer::resumeCount(ch);
    return true;
  }
  if (r.fileOpen) platform::closeFile(ch.xfer.fileHandle);  // abandoned by the sender
  r.fileOpen = false;
  r.firstFileSeen = true;
  r.justClosed = false;
  if (!zAcceptFileInfo(ch)) {
    refuseFile(ch);
    return false;
  }
  if (!platform::createForWrite(ch.xfer.fileHandle, ch.xfer.pathScratch)) {
    refuseFile(ch);
    return false;
  }
  r.fileOpen = true;
  r.count = 0;
  r.refused = false;
  r.modified = offer.modified;
  std::memcpy(r.openName, name, sizeof r.openName);
  transfer::setStatus(ch, kXferFileBegun);
  ch.progress.currentBytes.store(0);
  sendHexHeaderAt(ch, kZrpos, 0);
  transfer::beginWait(ch);
  link::waitForInput(ch, 10);
  return true;
}

// The ZRINIT sent last, again: the first one until a file has ended.
void repeatZrinit(Channel& ch, const Reception& r) {
  if (r.fileDone) {
    sendHexHeaderAt(ch, kZrinit, 0);
  } else {
    sendFirstZrinit(ch);
  }
}

// The file is whole: it takes the date its sender gave it, if any.
void finishFile(Channel& ch, Reception& r) {
  if (r.modified > 0) platform::setModifiedTime(ch.xfer.fileHandle, r.modified);
  platform::closeFile(ch.xfer.fileHandle);
  r.fileOpen = false;
  r.fileDone = true;
  r.justClosed = true;
  r.refused = false;
  r.closedCount = r.count;
  transfer::setStatus(ch, kXferFileDone);
  sendHexHeaderAt(ch, kZrinit, 0);
  transfer::beginWait(ch);
}

// The sender's file ends before our count: the file holds bytes it never
// sent. A ZDLE lost before a frame end merges two subpackets, and with the
// 16-bit check starting from zero the merged one passes (the register is
// zero again after the first one's own check value): its frame end and check
// bytes went into the file as data. Where they sit cannot be known, so the
// file starts again from its first byte. False when the transfer ended.
bool restartFile(Channel& ch, Reception& r) {
  if (!platform::truncateTo(ch.xfer.fileHandle, 0)) {
    transfer::finish(ch, Ending::failedWithCancel,
                     {texts::kCannotWriteToFile, ch.xfer.pathScratch, "; the transfer is stopped."});
    return false;
  }
  r.count = 0;
  ch.progress.currentBytes.store(0);
  askAgain(ch, r);
  return true;
}

// A ZEOF at position says the open file holds bytes the sender never sent.
bool endsBehindCount(const Reception& r, std::uint32_t position) {
  return r.fileOpen && position < static_cast<std::uint32_t>(r.count);
}

// Writes the subpacket just received; false (transfer ended) when the file
// does not take it all.
bool store(Channel& ch, Reception& r) {
  std::int32_t n = ch.link.rxDataLen;
  if (link::writeFile(ch, ch.zmodem.subpacket, n) != n) {
    if (link::applicationStopped(ch)) return false;
    transfer::finish(ch, Ending::failedWithCancel,
                     {texts::kCannotWriteToFile, ch.xfer.pathScratch, "; the transfer is stopped."});
    return false;
  }
  r.count += n;
  ch.progress.currentBytes.store(r.count);
  transfer::setStatus(ch, kXferProgress);
  progressed(ch, r);
  return true;
}

// A sound 16-bit subpacket that holds a frame end of its own is asked for
// once more: two subpackets run together by a lost ZDLE look so. Data that
// holds such bytes by chance comes again at the same count and is taken
// then, so no file is refused for ever.
bool looksJoined(const Channel& ch, Reception& r) {
  if (ch.zmodem.rxCrc32 || !holdsFrameEnd(ch.zmodem.subpacket, ch.link.rxDataLen)) return false;
  if (r.joinedAsked && r.joinedAt == r.count) return false;
  r.joinedAsked = true;
  r.joinedAt = r.count;
  return true;
}

// The subpackets of one frame. False when the routine must return.
bool receiveData(Channel& ch, Reception& r) {
  for (;;) {
    if (transfer::mustReturn(ch)) return false;
    int result = zReadDataSubpacket(ch);
    if (result < kGotCrce || result > kGotCrcw) {
      // Damaged, cut short or cancelled: ask once, then skip to a header.
      askAgain(ch, r);
      transfer::resumeCount(ch);
      return true;
    }
    if (looksJoined(ch, r)) {
      askAgain(ch, r);
      transfer::resumeCount(ch);
      return true;
    }
    if (!store(ch, r)) return false;
    if (result == kGotCrcg) continue;
    if (result == kGotCrcq || result == kGotCrcw) {
      sendHexHeaderAt(ch, kZack, static_cast<std::uint32_t>(r.count));
      if (result == kGotCrcq) continue;
      transfer::beginWait(ch);
      return true;
    }
    int type = zReadHeader(ch);
    bool atCount = type >= 0 && zHeaderPosition(ch) == static_cast<std::uint32_t>(r.count);
    if (type == kZeof && atCount) {
      finishFile(ch, r);
      return true;
    }
    if (type == kZeof && endsBehindCount(r, zHeaderPosition(ch))) return restartFile(ch, r);
    if (type == kZdata && atCount) continue;  // a new frame right after ZCRCE
    if (type == kZcan) {
      transfer::finish(ch, Ending::failedWithoutCancel, {kAbortedText});
      return false;
    }
    askAgain(ch, r);
    transfer::resumeCount(ch);
    return true;
  }
}

void endBatch(Channel& ch, Reception& r) {
  transfer::resetTick(ch);
  sendHexHeaderAt(ch, kZfin, 0);
  if (r.fileOpen) {
    transfer::finish(ch, Ending::failedWithoutCancel,
                     {"The sender ended the batch before this file was complete: ", r.openName});
    return;
  }
  // "OO" ends the batch; every file is already complete and closed, so the
  // transfer is complete even when the two bytes do not come.
  zReadByte(ch);
  zReadByte(ch);
  link::pause(ch, 10);
  link::purgeInput(ch);
  transfer::pauseCount(ch);
  // The sender's ZFIN ended the batch: a line gone now does not undo that.
  transfer::finish(ch, Ending::complete);
}

}  // namespace

bool zParseFileInfo(Channel& ch) noexcept {
  char name[kNameCapacity];
  wire::Offer offer = wire::parseOffer(ch.zmodem.subpacket, ch.link.rxDataLen, name, kNameCapacity);
  transfer::announceFile(ch, name, offer.size);
  return offer.nameFits;
}

bool zAcceptFileInfo(Channel& ch) noexcept {
  char name[kNameCapacity];
  bool fits = readOffer(ch, name).nameFits;
  zParseFileInfo(ch);
  return transfer::acceptReceivedName(ch, name, fits);
}

}  // namespace quillon::zmodem

namespace quillon {

void zmodemReceive(Channel& ch) {
  using namespace zmodem;
  if (transfer::mustReturn(ch)) return;
  ch.zmodem.cancelRun = 0;
  transfer::beginWait(ch);
  transfer::setStatus(ch, kXferStarted);
  setFeedback(ch, "");
  // The receiver speaks first: a sender that waits for it (its one ZRQINIT
  // gone before we started) begins at once.
  sendFirstZrinit(ch);

  Reception r{};
  // Nothing was opened with a sender that never spoke: at the last flag
  // there is nothing to abort. Once it has spoken, the give-up cancels.
  transfer::WaitPlan plan{.start = transfer::Start::asIs, .atLastFlag = Ending::failedWithoutCancel};
  auto takeHeader = [&] {
    int type = zReadHeader(ch);
    if (type < 0) return Heard::nothing;
    if (!r.senderSpoke) {
      if (type == kZrinit) return Heard::again;  // a receiver's header (our own echoed): no sender yet
      r.senderSpoke = true;
      plan.atLastFlag = Ending::failedWithCancel;
      transfer::beginWait(ch);
    }
    transfer::pauseCount(ch);
    std::uint32_t position = zHeaderPosition(ch);
    bool atCount = r.fileOpen && position == static_cast<std::uint32_t>(r.count);
    if (type == kZrqinit && !r.firstFileSeen) {
      sendFirstZrinit(ch);  // the first one was lost
    } else if (type == kZfile) {
      return takeFile(ch, r) ? Heard::again : Heard::ended;
    } else if (type == kZdata && r.fileOpen) {
      if (!atCount) {
        askAgain(ch, r);
      } else {
        // Only data written count as progress: a frame that begins again
        // and again at the count, and never arrives whole, does not.
        transfer::resumeCount(ch);
        return receiveData(ch, r) ? Heard::again : Heard::ended;
      }
    } else if (type == kZeof && (r.fileOpen || r.justClosed)) {
      if (atCount) {
        finishFile(ch, r);
        return Heard::again;
      }
      if (endsBehindCount(r, position)) return restartFile(ch, r) ? Heard::again : Heard::ended;
      // The same ZEOF again: our ZRINIT was lost. Any other position is ignored.
      if (!r.fileOpen && position == static_cast<std::uint32_t>(r.closedCount)) sendHexHeaderAt(ch, kZrinit, 0);
    } else if (type == kZfin) {
      endBatch(ch, r);
      return Heard::ended;
    } else if (type == kZcan) {
      transfer::finish(ch, Ending::failedWithoutCancel, {kAbortedText});
      return Heard::ended;
    } else if (transfer::flagRaised(ch)) {
      // An unexpected header after a period without progress.
      transfer::finish(ch, Ending::failedWithCancel);
      return Heard::ended;
    }
    transfer::resumeCount(ch);
    return Heard::again;
  };
  auto look = [&] {
    Heard heard = takeHeader();
    // The last flag tells why when the sender kept sending what could not
    // be used.
    plan.lastFlagText = r.refused ? std::string_view(kNoProgressText) : std::string_view();
    // Headers that keep coming must not hide the watchdog's flag.
    if (heard == Heard::again && transfer::flagRaised(ch)) return Heard::nothing;
    return heard;
  };
  auto atFlag = [&] {
    r.refused = false;
    // A lost ZACK, ZRPOS or subpacket: ask again from the count. Without a
    // file, a lost ZRINIT or a damaged offer: the ZRINIT again.
    if (r.fileOpen) {
      askFromCount(ch, r);
    } else {
      repeatZrinit(ch, r);
    }
    link::waitForInput(ch, 10);
    return AtFlag::again;
  };
  transfer::await(ch, plan, look, atFlag);
}

}  // namespace quillon
