#include "transfer/session.h"

#include <cstring>

#include "platform/file.h"
#include "transfer/link.h"
#include "transfer/protocols.h"
#include "transfer/watchdog.h"

namespace quillon::transfer {
namespace {

// How long a stop from the application waits for its cancel sequence to
// leave while the line takes nothing.
constexpr std::uint32_t kCancelDrainMs = 500;


constexpr const char* kBusyAddText =
    "Current file-transfer session is not finished yet, you can not add new file now.";

bool isBusy(Channel& ch) { return ch.xfer.busy.load() != 0; }

bool isXmodemSingle(std::uint8_t protocol) { return protocol <= kXmodem1k; }

void sendCancelSequence(Channel& ch) {
  std::uint8_t protocol = ch.xferSettings.protocol;
  if (protocol <= kYmodemG) {
    sendCancel(ch);
  } else if (protocol == kZmodem) {
    zSendAbort(ch);
  } else {
    kermitSendCancel(ch);
  }
}

// Steps 1 to 4 of ending a transfer, the same from either thread. The
// application's thread sees its cancel sequence leave within the call (or
// not at all), so that nothing of it goes out on a later port call; the
// worker drains its writes as it ends.
void endTransfer(Channel& ch, bool wasBusy, bool fromApplication) {
  if (ch.xfer.cancelRequested.load()) {
    sendCancelSequence(ch);
    if (fromApplication) {
      platform::finishWrites(ch.portState.port, kCancelDrainMs);
      platform::dropUnsentWrites(ch.portState.port);
    }
  }
  if (wasBusy) setStatus(ch, kXferFailed);
  // The file is closed before busy clears: whoever sees the transfer ended
  // may use the file at once.
  platform::closeFile(ch.xfer.fileHandle);
  ch.xfer.busy.store(0);
  ch.timeouts.waitingForPeer.store(0);
}

// The line went away under the transfer: no cancel sequence can reach the
// peer, and nothing is gained by waiting for it.
void endOnGoneLine(Channel& ch) {
  reportGoneLine(ch);
  ch.xfer.cancelRequested.store(0);
  stopTransfer(ch);
}

bool isFinal(std::uint8_t status) { return status == kXferComplete || status == kXferFailed; }

void workerMain(void* raw) {
  Channel& ch = *static_cast<Channel*>(raw);
  ch.xfer.busy.store(1);
  ch.xfer.cancelRequested.store(0);
  ch.link.writeAbandoned = false;
  ch.link.rxPos = 0;
  ch.link.rxLen = 0;
  ch.progress.currentFileSize.store(0);
  ch.progress.currentFileName.clear();
  ch.progress.currentBytes.store(0);
  ch.progress.fileSize = 0;

  bool download = ch.xferSettings.direction == kDownload;
  std::uint8_t protocol = ch.xferSettings.protocol;
  if (protocol <= kYmodemG) {
    download ? xmodemReceive(ch) : xmodemSend(ch);
  } else if (protocol == kZmodem) {
    download ? zmodemReceive(ch) : zmodemSend(ch);
  } else {
    download ? kermitReceive(ch) : kermitSend(ch);
  }
  // A routine that ended on a line gone, or on a write it had to abandon,
  // without coming back to mustEnd still ends the same way.
  if (isBusy(ch) && !link::applicationStopped(ch) && !isFinal(ch.xfer.xferStatus.load())) mustEnd(ch);

  // The last bytes of the conversation leave before the thread that wrote
  // them ends; the file is closed before busy clears, so a new transfer
  // never meets it.
  if (!link::stopRequested(ch)) platform::finishWrites(ch.portState.port, 500);
  platform::closeFile(ch.xfer.fileHandle);
  ch.xfer.busy.store(0);
  ch.timeouts.waitingForPeer.store(0);
  platform::setEvent(ch.xfer.stopEvent);  // the watchdog ends at once
}

int refuseStart(Channel& ch) {
  if (!isBusy(ch)) setStatus(ch, kXferFailed);
  return 0;
}

bool validateTransfer(Channel& ch) {
  TransferSettings& s = ch.xferSettings;
  int sel = channelIndex(ch) + 1;
  bool emptyDir = s.workDir[0] == '\0';
  if (emptyDir && s.direction == kDownload) {
    setFeedback(sel, "The downloading folder is not specified.");
    return false;
  }
  if (emptyDir && s.direction == kUpload) {
    setFeedback(sel, "The uploading folder is not specified.");
    return false;
  }
  // A file of that name is no folder: nothing could be created in it or
  // found in it, so it fails here rather than at the first file.
  if (!platform::folderExists(s.workDir)) {
    setFeedback(sel, {"The folder (", s.workDir, ")", " does not exist."});
    return false;
  }
  if (s.direction == kUpload) {
    for (int i = 0; i < s.fileCount && i < kFileListSize; ++i) {
      buildPath(ch, s.fileList[i]);
      if (!platform::pathExists(ch.xfer.pathScratch)) {
        setFeedback(sel, {"The file (", ch.xfer.pathScratch, ")", " does not exist."});
        return false;
      }
    }
  }
  if (isXmodemSingle(s.protocol) && s.dstFileName[0] == '\0' && s.direction == kDownload) {
    setFeedback(sel, "For all XModem protocols, the file name of the downloading side must be specified.");
    return false;
  }
  return true;
}

// Stores text into a field, refusing (with a message) what does not fit.
bool storeText(Channel& ch, char* field, std::size_t capacity, const char* text, const char* what) {
  if (std::strlen(text) >= capacity) {
    setFeedback(channelIndex(ch) + 1, {what, " is too long (at most 99 characters)."});
    return false;
  }
  copyText(field, capacity, text);
  return true;
}

}  // namespace

void setStatus(Channel& ch, std::uint8_t status) noexcept { ch.xfer.xferStatus.store(status); }

void reportGoneLine(Channel& ch) noexcept {
  const char* port = ch.settings.portName;
  if (port[0] != '\0') {
    setFeedback(channelIndex(ch) + 1,
                {"The port ", port, " stopped answering: the device is gone or the line was closed."});
  } else {
    setFeedback(channelIndex(ch) + 1, "The line stopped answering: the device is gone or the line was closed.");
  }
}

int setParam(Channel& ch, std::uint8_t direction, std::uint8_t protocol) noexcept {
  ch.xferSettings.direction = direction;
  ch.xferSettings.protocol = protocol;
  setStatus(ch, kXferReady);
  return 1;
}

int setWorkDir(Channel& ch, const char* folder) noexcept {
  reapFinished(ch);
  if (isBusy(ch)) {
    setFeedback(channelIndex(ch) + 1, kBusyAddText);
    return 0;
  }
  char* scratch = ch.xfer.pathScratch;
  if (!storeText(ch, scratch, sizeof ch.xferSettings.workDir, folder, "The folder name")) return 0;
  std::size_t length = std::strlen(scratch);
  if (length > 1 && scratch[length - 1] == platform::kPathSeparator) scratch[length - 1] = '\0';
  copyText(ch.xferSettings.workDir, sizeof ch.xferSettings.workDir, scratch);
  return 1;
}

int clearAllFiles(Channel& ch) noexcept {
  reapFinished(ch);
  if (isBusy(ch)) {
    setFeedback(channelIndex(ch) + 1,
                "Current file-transfer session is not finished yet, you can not clear file(s) now.");
    return 0;
  }
  ch.xferSettings.fileCount = 0;
  return 1;
}

int addFile(Channel& ch, const char* name) noexcept {
  reapFinished(ch);
  TransferSettings& s = ch.xferSettings;
  int sel = channelIndex(ch) + 1;
  if (isBusy(ch)) {
    setFeedback(sel, kBusyAddText);
    return 0;
  }
  if (isXmodemSingle(s.protocol) && s.fileCount >= 1) {
    setFeedback(sel, "All XModem protocols can only transfer one file once.");
    return 0;
  }
  if (s.fileCount >= kFileListSize) {
    setFeedback(sel, "The upload list is full: at most 30 files can be sent at once.");
    return 0;
  }
  if (!storeText(ch, s.fileList[s.fileCount], sizeof s.fileList[0], name, "The file name")) return 0;
  ++s.fileCount;
  return 1;
}

int setDstFile(Channel& ch, const char* name) noexcept {
  reapFinished(ch);
  if (isBusy(ch)) {
    setFeedback(channelIndex(ch) + 1,
                "Current file-transfer session is not finished yet, you can not specify file name on "
                "the download side now.");
    return 0;
  }
  return storeText(ch, ch.xferSettings.dstFileName, sizeof ch.xferSettings.dstFileName, name,
                   "The file name")
             ? 1
             : 0;
}

int start(Channel& ch) noexcept {
  reapFinished(ch);
  int sel = channelIndex(ch) + 1;
  if (ch.portState.portOpen.load() == 0) {
    if (ch.line.modemIndex.load() >= 0) {
      setFeedback(sel, "Line is not connected yet.");
    } else {
      setFeedback(sel, {ch.settings.portName, " is not open yet."});
    }
    return refuseStart(ch);
  }
  if (isBusy(ch)) {
    setFeedback(sel, "You can't do file-transfer now since another file-transfer is underway.");
    return refuseStart(ch);
  }
  if (!validateTransfer(ch)) return refuseStart(ch);

  if (!platform::ensureEvent(ch.xfer.stopEvent)) {
    setFeedback(sel, "The file transfer can not be started: no event could be created.");
    return refuseStart(ch);
  }
  platform::resetEvent(ch.xfer.stopEvent);
  ch.xfer.stopRequested.store(0);
  ch.xfer.busy.store(1);
  ch.xfer.cancelRequested.store(0);
  // The last transfer's progress is gone before the caller can poll; the
  // worker may not run for a while yet.
  ch.progress.currentFileSize.store(0);
  ch.progress.currentFileName.clear();
  ch.progress.currentBytes.store(0);
  setStatus(ch, kXferStarted);
  if (!platform::startThread(ch.xfer.workerThread, workerMain, &ch)) {
    ch.xfer.busy.store(0);
    setFeedback(sel, "The file transfer can not be started: no thread could be created.");
    return refuseStart(ch);
  }
  if (!platform::startThread(ch.xfer.watchdogThread, watchdogMain, &ch)) {
    setFeedback(sel, "The file transfer can not be started: no thread could be created.");
    stopTransfer(ch);
    return 0;
  }
  return 1;
}

void reapFinished(Channel& ch) noexcept {
  if (!ch.xfer.workerThread.started && !ch.xfer.watchdogThread.started) return;
  // A worker that has set the final status is past its last protocol step.
  if (isBusy(ch) && ch.xfer.xferStatus.load() != kXferComplete) return;
  platform::joinThread(ch.xfer.workerThread);
  platform::joinThread(ch.xfer.watchdogThread);
}

void stopTransfer(Channel& ch) noexcept {
  if (platform::isCurrentThread(ch.xfer.workerThread)) {
    // The application is already ending this transfer and will do the rest.
    if (link::applicationStopped(ch)) return;
    endTransfer(ch, isBusy(ch), false);
    platform::setEvent(ch.xfer.stopEvent);
    return;
  }
  // The worker clears busy as it returns, so whether a transfer was underway
  // is read before it is told to stop.
  bool wasBusy = isBusy(ch);
  if (ch.xfer.workerThread.started || ch.xfer.watchdogThread.started) {
    ch.xfer.stopRequested.store(1);
    platform::setEvent(ch.xfer.stopEvent);
    platform::joinThread(ch.xfer.workerThread);
    platform::joinThread(ch.xfer.watchdogThread);
    // A stopped worker's bytes that the line has not taken yet are
    // dropped, or a later port call (or a paused line moving again) would
    // send them after the stop. (A worker that ended by itself has drained
    // its own.)
    if (wasBusy) platform::discardUnsent(ch.portState.port);
    ch.xfer.stopRequested.store(0);
  }
  endTransfer(ch, wasBusy, true);
}

int stop(Channel& ch) noexcept {
  stopTransfer(ch);
  return 1;
}

int currentFileName(Channel& ch, char* buffer, int* length) noexcept {
  *length = ch.progress.currentFileName.copyOut(buffer);
  return 1;
}

bool mustEnd(Channel& ch) noexcept {
  if (link::applicationStopped(ch)) return true;
  if (link::lineGone(ch)) {
    if (isBusy(ch)) endOnGoneLine(ch);
    return true;
  }
  if (ch.link.writeAbandoned) {
    // The watchdog said why, but the routine may have cleared the text on
    // its way here. The cancel goes out where the line takes it, not behind
    // the stream the line never took.
    ch.link.writeAbandoned = false;
    setFeedback(channelIndex(ch) + 1, kGiveUpText);
    platform::discardUnsent(ch.portState.port);
    ch.xfer.cancelRequested.store(1);
  }
  if (ch.xfer.cancelRequested.load()) {
    stopTransfer(ch);
    return true;
  }
  return false;
}

void giveUp(Channel& ch) noexcept {
  ch.xfer.cancelRequested.store(1);
  stopTransfer(ch);
}

void beginWait(Channel& ch) noexcept {
  ch.timeouts.timeoutTick.store(0);
  ch.timeouts.timeoutFlag.store(0);
  ch.timeouts.waitingForPeer.store(1);
}

void peerAnswered(Channel& ch) noexcept {
  ch.timeouts.timeoutTick.store(0);
  ch.timeouts.timeoutFlag.store(0);
  ch.timeouts.waitingForPeer.store(0);
}

void resetTick(Channel& ch) noexcept {
  ch.timeouts.timeoutTick.store(0);
  ch.timeouts.timeoutFlag.store(0);
}

Timeout checkTimeout(Channel& ch) noexcept {
  if (ch.timeouts.timeoutFlag.load() == 0) return Timeout::none;
  if (ch.timeouts.timeoutTick.load() / kTicksPerFlag == 6) return Timeout::giveUp;
  ch.timeouts.timeoutFlag.store(0);
  return Timeout::retry;
}

std::uint32_t waitBeforeFlagMs(const Channel& ch, std::uint32_t slice) noexcept {
  if (ch.timeouts.waitingForPeer.load() == 0 || ch.timeouts.timeoutFlag.load() != 0) return slice;
  std::int32_t wholeTicks = kTicksPerFlag - 1 - ch.timeouts.timeoutTick.load() % kTicksPerFlag;
  std::uint32_t ms = wholeTicks > 0 ? static_cast<std::uint32_t>(wholeTicks) * kTickMs : 0;
  return ms > slice ? ms : slice;
}

bool buildPath(Channel& ch, const char* name) noexcept {
  const char sep[2] = {platform::kPathSeparator, '\0'};
  std::size_t length = joinText(ch.xfer.pathScratch, sizeof ch.xfer.pathScratch,
                                {ch.xferSettings.workDir, sep, name});
  return length == std::strlen(ch.xferSettings.workDir) + 1 + std::strlen(name);
}

bool isSafeReceivedName(const char* name) noexcept {
  if (name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; ++p) {
    if (*p == '/' || *p == '\\' || *p == ':') return false;
  }
  return !platform::isReservedDeviceName(name);
}

}  // namespace quillon::transfer
