#include "transfer/session.h"

#include <cstring>

#include "channel/hold.h"
#include "platform/file.h"
#include "transfer/await.h"
#include "transfer/link.h"
#include "transfer/watchdog.h"

namespace quillon::transfer {
namespace {

// How long a stop from the application waits for its cancel sequence to
// leave while the line takes nothing.
constexpr std::uint32_t kCancelDrainMs = 500;

constexpr const char* kBusyAddText =
    "Current file-transfer session is not finished yet, you can not add new file now.";

bool isBusy(const Channel& ch) { return ch.xfer.busy.load() != 0; }

bool isXmodemSingle(std::uint8_t protocol) { return protocol <= kXmodem1k; }

// The protocol's cancel sequence, with the routines the last start was given.
void sendCancelSequence(Channel& ch) {
  if (ch.xfer.routinesFor != nullptr) ch.xfer.routinesFor(ch.xferSettings.protocol).cancel(ch);
}

// Steps 1 to 4 of ending a transfer, the same from either thread. The
// application's thread sees its cancel sequence leave within the call (or
// not at all), so that nothing of it goes out on a later port call; the
// worker drains its writes as it ends.
void endTransfer(Channel& ch, bool wasBusy, bool fromApplication, bool sendCancel) {
  if (sendCancel) {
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
  pauseCount(ch);
}

bool threadsStarted(const Channel& ch) {
  return ch.xfer.workerThread.started.load() || ch.xfer.watchdogThread.started.load();
}

// Ends the transfer, from the worker or from the application's thread (which
// holds the channel: no other call joins these threads meanwhile).
void endHere(Channel& ch, bool sendCancel) {
  if (platform::isCurrentThread(ch.xfer.workerThread)) {
    // The application is already ending this transfer and will do the rest.
    if (link::applicationStopped(ch)) return;
    endTransfer(ch, isBusy(ch), false, sendCancel);
    platform::setEvent(ch.xfer.stopEvent);  // the watchdog ends at once
    return;
  }
  // The worker clears busy as it returns, so whether a transfer was underway
  // is read before it is told to stop.
  bool wasBusy = isBusy(ch);
  if (threadsStarted(ch)) {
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
  endTransfer(ch, wasBusy, true, sendCancel);
}

// The line went away under the transfer: no cancel sequence can reach the
// peer, and nothing is gained by waiting for it.
void endOnGoneLine(Channel& ch) {
  reportGoneLine(ch);
  finish(ch, Ending::failedWithoutCancel);
}

// A write abandoned at the last flag: the watchdog said why, but the
// routine may have cleared the text on its way back. The cancel goes out
// where the line takes it, not behind the stream the line never took.
void endOnAbandonedWrite(Channel& ch) {
  ch.link.writeAbandoned = false;
  platform::discardUnsent(ch.portState.port);
  finish(ch, Ending::failedWithCancel, {kGiveUpText});
}

// What a stop the routine returned on means for its transfer.
void endOnStop(Channel& ch, Stop stop) {
  switch (stop) {
    case Stop::lineGone: endOnGoneLine(ch); return;
    case Stop::writeAbandoned: endOnAbandonedWrite(ch); return;
    case Stop::none:
    case Stop::application:
    case Stop::ended: return;
  }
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

  const ProtocolRoutines& routines = ch.xfer.routinesFor(ch.xferSettings.protocol);
  (ch.xferSettings.direction == kDownload ? routines.receive : routines.send)(ch);
  // The routine returned on a line gone or an abandoned write: the transfer
  // ends here, unless the routine had already ended it or called it complete.
  if (isBusy(ch) && !link::applicationStopped(ch) && !isFinal(ch.xfer.xferStatus.load())) endOnStop(ch, stopOf(ch));

  // The last bytes of the conversation leave before the thread that wrote
  // them ends; the file is closed before busy clears, so a new transfer
  // never meets it.
  if (!link::stopRequested(ch)) platform::finishWrites(ch.portState.port, 500);
  platform::closeFile(ch.xfer.fileHandle);
  ch.xfer.busy.store(0);
  pauseCount(ch);
  platform::setEvent(ch.xfer.stopEvent);  // the watchdog ends at once
}

int refuseStart(Channel& ch) {
  if (!isBusy(ch)) setStatus(ch, kXferFailed);
  return 0;
}

bool validateTransfer(Channel& ch) {
  TransferSettings& s = ch.xferSettings;
  bool emptyDir = s.workDir[0] == '\0';
  if (emptyDir && s.direction == kDownload) {
    setFeedback(ch, "The downloading folder is not specified.");
    return false;
  }
  if (emptyDir && s.direction == kUpload) {
    setFeedback(ch, "The uploading folder is not specified.");
    return false;
  }
  // A file of that name is no folder: nothing could be created in it or
  // found in it, so it fails here rather than at the first file.
  if (!platform::folderExists(s.workDir)) {
    setFeedback(ch, {"The folder (", s.workDir, ")", " does not exist."});
    return false;
  }
  if (s.direction == kUpload) {
    for (int i = 0; i < s.fileCount && i < kFileListSize; ++i) {
      buildPath(ch, s.fileList[i]);
      if (!platform::pathExists(ch.xfer.pathScratch)) {
        setFeedback(ch, {"The file (", ch.xfer.pathScratch, ")", " does not exist."});
        return false;
      }
    }
  }
  if (isXmodemSingle(s.protocol) && s.dstFileName[0] == '\0' && s.direction == kDownload) {
    setFeedback(ch, "For all XModem protocols, the file name of the downloading side must be specified.");
    return false;
  }
  return true;
}

// Stores text into a field, refusing (with a message) what does not fit.
bool storeText(Channel& ch, char* field, std::size_t capacity, const char* text, const char* what) {
  if (std::strlen(text) >= capacity) {
    setFeedback(ch, {what, " is too long (at most 99 characters)."});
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
    setFeedback(ch, "The line stopped answering: the device is gone or the line was closed.");
  }
}

int setParam(Channel& ch, std::uint8_t direction, std::uint8_t protocol) noexcept {
  ChannelHold hold(ch);
  ch.xferSettings.direction = direction;
  ch.xferSettings.protocol = protocol;
  setStatus(ch, kXferReady);
  return 1;
}

int setWorkDir(Channel& ch, const char* folder) noexcept {
  ChannelHold hold(ch);
  reapFinished(ch);
  if (isBusy(ch)) {
    setFeedback(ch, kBusyAddText);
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
  ChannelHold hold(ch);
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
  ChannelHold hold(ch);
  reapFinished(ch);
  TransferSettings& s = ch.xferSettings;
  if (isBusy(ch)) {
    setFeedback(ch, kBusyAddText);
    return 0;
  }
  if (isXmodemSingle(s.protocol) && s.fileCount >= 1) {
    setFeedback(ch, "All XModem protocols can only transfer one file once.");
    return 0;
  }
  if (s.fileCount >= kFileListSize) {
    setFeedback(ch, "The upload list is full: at most 30 files can be sent at once.");
    return 0;
  }
  if (!storeText(ch, s.fileList[s.fileCount], sizeof s.fileList[0], name, "The file name")) return 0;
  ++s.fileCount;
  return 1;
}

int setDstFile(Channel& ch, const char* name) noexcept {
  ChannelHold hold(ch);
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

int start(Channel& ch, RoutinesFor routinesFor) noexcept {
  ChannelHold hold(ch);
  reapFinished(ch);
  if (ch.portState.portOpen.load() == 0) {
    if (ch.line.modemIndex.load() >= 0) {
      setFeedback(ch, "Line is not connected yet.");
    } else {
      setFeedback(ch, {ch.settings.portName, " is not open yet."});
    }
    return refuseStart(ch);
  }
  if (isBusy(ch)) {
    setFeedback(ch, "You can't do file-transfer now since another file-transfer is underway.");
    return refuseStart(ch);
  }
  if (!validateTransfer(ch)) return refuseStart(ch);

  if (!platform::ensureEvent(ch.xfer.stopEvent)) {
    setFeedback(ch, "The file transfer can not be started: no event could be created.");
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
  ch.xfer.line = ch.settings;
  ch.xfer.routinesFor = routinesFor;
  setStatus(ch, kXferStarted);
  if (!platform::startThread(ch.xfer.workerThread, workerMain, &ch)) {
    ch.xfer.busy.store(0);
    setFeedback(ch, "The file transfer can not be started: no thread could be created.");
    return refuseStart(ch);
  }
  if (!platform::startThread(ch.xfer.watchdogThread, watchdogMain, &ch)) {
    setFeedback(ch, "The file transfer can not be started: no thread could be created.");
    stopTransfer(ch);
    return 0;
  }
  return 1;
}

void reapFinished(Channel& ch) noexcept {
  if (!threadsStarted(ch)) return;
  // A worker that has set the final status is past its last protocol step.
  if (isBusy(ch) && ch.xfer.xferStatus.load() != kXferComplete) return;
  platform::joinThread(ch.xfer.workerThread);
  platform::joinThread(ch.xfer.watchdogThread);
}

bool threadsOnChannel(const Channel& ch) noexcept { return threadsStarted(ch); }

void stopTransfer(Channel& ch) noexcept { endHere(ch, ch.xfer.cancelRequested.load() != 0); }

void releasePort(Channel& ch) noexcept {
  reapFinished(ch);
  if (isBusy(ch) || threadsStarted(ch)) stopTransfer(ch);
  platform::closePort(ch.portState.port);
}

int stop(Channel& ch) noexcept {
  ChannelHold hold(ch);
  stopTransfer(ch);
  return 1;
}

int currentFileName(Channel& ch, char* buffer, int* length) noexcept {
  *length = ch.progress.currentFileName.copyOut(buffer);
  return 1;
}

void finish(Channel& ch, Ending how) noexcept {
  switch (how) {
    case Ending::complete:
      if (!link::applicationStopped(ch)) setStatus(ch, kXferComplete);
      return;
    case Ending::failedWithoutCancel:
      ch.xfer.cancelRequested.store(0);
      endHere(ch, false);
      return;
    case Ending::failedWithCancel:
      ch.xfer.cancelRequested.store(1);
      endHere(ch, true);
      return;
    case Ending::failedCancelOwed:
      ch.xfer.cancelRequested.store(1);
      endHere(ch, false);
      return;
  }
}

void finish(Channel& ch, Ending how, std::initializer_list<std::string_view> message) noexcept {
  setFeedback(ch, message);
  finish(ch, how);
}

Stop stopOf(const Channel& ch) noexcept {
  if (link::applicationStopped(ch)) return Stop::application;
  if (link::lineGone(ch)) return isBusy(ch) ? Stop::lineGone : Stop::ended;
  if (ch.link.writeAbandoned) return Stop::writeAbandoned;
  if (ch.xfer.cancelRequested.load() != 0 || !isBusy(ch)) return Stop::ended;
  return Stop::none;
}

bool mustReturn(const Channel& ch) noexcept { return stopOf(ch) != Stop::none; }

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
