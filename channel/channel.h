// The per-channel record and the table of eight. Everything here is plain
// fixed-size data, zero at load; each group is described by the layer that
// owns it. Fields that another thread reads while they change are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "channel/text.h"
#include "platform/file.h"
#include "platform/serial_port.h"
#include "platform/thread.h"
#include "protocols/kermit/kermit_state.h"
#include "protocols/xmodem/xmodem_state.h"
#include "protocols/zmodem/zmodem_state.h"

namespace quillon {

namespace transfer {
struct ProtocolRoutines;  // transfer/session.h
}

inline constexpr int kChannelCount = 8;
inline constexpr int kBufferSize = 3000;
inline constexpr int kFileListSize = 30;

// Transfer status codes.
enum XferStatus : std::uint8_t {
  kXferNone = 0,
  kXferFailed = 1,
  kXferStarted = 2,
  kXferFileBegun = 3,
  kXferProgress = 4,
  kXferFileDone = 5,
  kXferComplete = 6,
  kXferBadChannel = 10,
  kXferReady = 255,
};

// Line status codes.
enum LineStatus : std::uint16_t {
  kLineUnset = 0,
  kLineAnswering = 1,
  kLineProceeding = 2,
  kLineConnected = 3,
  kLineDisconnected = 4,
  kLineBusy = 5,
  kLineBadChannel = 10,
  kLineNoCall = 65535,
};

enum Direction : std::uint8_t { kUpload = 1, kDownload = 2 };
enum Protocol : std::uint8_t {
  kXmodem = 0,
  kXmodemCrc = 1,
  kXmodem1k = 2,
  kYmodem = 3,
  kYmodemG = 4,
  kZmodem = 5,
};

struct PortSettings {
  char portName[10];
  std::uint32_t baudRate;
  std::uint8_t byteSize;
  std::uint8_t stopBits;
  std::uint8_t parity;
  std::uint8_t flowControl;
};

struct PortState {
  std::atomic<std::int32_t> portOpen;
  platform::SerialPort port;  // the handle, the OVERLAPPED record and its event
  char devicePath[100];
};

struct LineState {
  std::atomic<std::int32_t> modemIndex;  // -1 none
  std::atomic<std::uint16_t> lineStatus;
  std::atomic<std::int32_t> modemCallUsed;
};

struct TransferSettings {
  std::uint8_t direction;
  std::uint8_t protocol;
  char workDir[100];
  char fileList[kFileListSize][100];
  std::int32_t fileCount;
  char dstFileName[100];
};

struct TransferState {
  std::atomic<std::uint8_t> xferStatus;
  std::atomic<std::int32_t> busy;
  std::atomic<std::int32_t> cancelRequested;
  // Set by the application's thread to end the worker at once; every wait,
  // port write and file write of the worker observes it.
  std::atomic<std::int32_t> stopRequested;
  platform::Event stopEvent;  // wakes the worker's and the watchdog's waits
  platform::Thread workerThread;
  platform::Thread watchdogThread;
  platform::File fileHandle;
  char pathScratch[200];
  // The port's settings as the transfer started: the worker reads this
  // copy, since SetPortParam may change the channel's own at any time.
  PortSettings line;
  // The protocols' routines by code, as the last start was given them
  // (transfer::start): the stops after the transfer send its cancel.
  const transfer::ProtocolRoutines& (*routinesFor)(std::uint8_t protocol);
};

struct Timeouts {
  std::atomic<std::int32_t> waitingForPeer;
  std::atomic<std::int32_t> timeoutTick;
  std::atomic<std::int32_t> timeoutFlag;
  char numberText[12];
};

struct Progress {
  std::atomic<std::int32_t> currentFileIndex;
  SharedText<100> currentFileName;
  std::atomic<std::int32_t> currentFileSize;
  std::atomic<std::int32_t> currentBytes;
  std::int32_t fileSize;  // the protocols' working size of the current file
};

struct LinkBuffers {
  std::uint8_t packetBuffer[kBufferSize];
  std::uint8_t txBuffer[kBufferSize];
  std::uint8_t rxScratch[kBufferSize];
  std::uint8_t rxChunk[kBufferSize];
  std::int32_t rxPos;
  std::int32_t rxLen;
  std::int32_t rxDataLen;
  // The worker gave up a write the line never took (the watchdog's last
  // flag): nothing more may follow it, so the transfer ends.
  bool writeAbandoned;
};

// The application's calls that start, stop or end the channel's transfer,
// open, close or take over its port, or change what a start or an open
// reads, run one at a time: each holds the channel for its whole length
// (ChannelHold, channel/hold.h). The mutex is held only to take or hand back
// the hold, never across a wait; the worker and the watchdog never take it,
// so a holder may wait for them.
struct Lifecycle {
  platform::Mutex lock;
  platform::Condition released;
  bool held;  // under lock
};

struct Channel {
  Lifecycle lifecycle;
  PortSettings settings;
  PortState portState;
  LineState line;
  SharedText<300> feedback;
  TransferSettings xferSettings;
  TransferState xfer;
  Timeouts timeouts;
  Progress progress;
  LinkBuffers link;
  XmodemState xmodem;
  ZmodemState zmodem;
  KermitState kermit;
};

struct ChannelTable {
  Channel channels[kChannelCount];
  SharedText<100> generalFeedback;
};

// The one table, zero at load.
ChannelTable& channelTable() noexcept;
// The channel's number, 0 to 7.
int channelIndex(const Channel& channel) noexcept;

// Selector 1..8 is channel 0..7; every other value (as 16 bits) the general text.
void setFeedback(int selector, std::initializer_list<std::string_view> message) noexcept;
inline void setFeedback(int selector, std::string_view message) noexcept {
  setFeedback(selector, {message});
}
// The channel's own text.
inline void setFeedback(const Channel& ch, std::initializer_list<std::string_view> message) noexcept {
  setFeedback(channelIndex(ch) + 1, message);
}
inline void setFeedback(const Channel& ch, std::string_view message) noexcept {
  setFeedback(channelIndex(ch) + 1, {message});
}

}  // namespace quillon
