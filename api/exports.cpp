// The thirty exports. Each checks the channel and its pointers and makes one
// call into its subsystem; nothing below throws.
#include "QuillonWin32.h"
#include "api/channel_check.h"
#include "modem/telephony.h"
#include "serial/port.h"
#include "transfer/session.h"

using quillon::Channel;
using quillon::api::checkedChannel;
namespace serial = quillon::serial;
namespace transfer = quillon::transfer;
namespace modem = quillon::modem;

// The public names of the codes are the engine's own values.
constexpr bool same(int publicCode, int engineCode) { return publicCode == engineCode; }
// GetXferStatus returns the engine's number with nothing but a cast, so the public names hold only
// while both lists agree. Renumbering a code on one side stops the build here instead of changing
// what an application reads.
static_assert(same(XferStatusNone, quillon::kXferNone) && same(XferStatusFailed, quillon::kXferFailed) &&
              same(XferStatusStarted, quillon::kXferStarted) && same(XferStatusFileBegun, quillon::kXferFileBegun) &&
              same(XferStatusProgress, quillon::kXferProgress) && same(XferStatusFileDone, quillon::kXferFileDone) &&
              same(XferStatusComplete, quillon::kXferComplete) &&
              same(XferStatusBadChannel, quillon::kXferBadChannel) && same(XferStatusReady, quillon::kXferReady));
static_assert(same(LineStatusUnset, quillon::kLineUnset) && same(LineStatusAnswering, quillon::kLineAnswering) &&
              same(LineStatusProceeding, quillon::kLineProceeding) &&
              same(LineStatusConnected, quillon::kLineConnected) &&
              same(LineStatusDisconnected, quillon::kLineDisconnected) && same(LineStatusBusy, quillon::kLineBusy) &&
              same(LineStatusBadChannel, quillon::kLineBadChannel) && same(LineStatusNoCall, quillon::kLineNoCall));
// Kermit is the exception: it is not held equal to an engine code, only above ZModem's, so that it
// cannot take the number of that protocol.
static_assert(same(XferProtocolXmodem, quillon::kXmodem) && same(XferProtocolXmodemCrc, quillon::kXmodemCrc) &&
              same(XferProtocolXmodem1k, quillon::kXmodem1k) && same(XferProtocolYmodem, quillon::kYmodem) &&
              same(XferProtocolYmodemG, quillon::kYmodemG) && same(XferProtocolZmodem, quillon::kZmodem) &&
              static_cast<int>(XferProtocolKermit) > static_cast<int>(quillon::kZmodem));
// XferSetParam passes the direction on as a raw byte, so these two have to match as well.
static_assert(same(XferUpload, quillon::kUpload) && same(XferDownload, quillon::kDownload));

namespace {

// A missing text is the empty text: an unassigned string of VB6 or VBA is
// passed as a null pointer.
const char* textOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// A null pointer where the export would write, or read a non-zero count of
// bytes: it does nothing else and says which argument it was. selector as
// for setFeedback (the channel's text, or -1 for the general text).
int nullArgument(int selector, const char* exportName, const char* argument) {
  // For SendData with a null sent this gives "SendData: the argument sent is a null pointer." The
  // 0 comes back from here so that an export can report and fail in one return statement.
  quillon::setFeedback(selector, {exportName, ": the argument ", argument, " is a null pointer."});
  return 0;
}
// Puts the message in the channel's own text. Selectors for channels start at 1, so channel 0 uses
// 1 and channel 7 uses 8.
int nullArgument(const Channel& ch, const char* exportName, const char* argument) {
  return nullArgument(quillon::channelIndex(ch) + 1, exportName, argument);
}

}  // namespace

extern "C" {

// A null port name is not an error here; it goes on as the empty text. The modem count is asked
// for only once the channel has passed, and is handed over as an argument next to the index it
// belongs with.
QUILLON_API int QUILLON_CALL SetPortParam(int channel, const char* portName, unsigned int baudRate,
                                          unsigned char byteSize, unsigned char stopBits,
                                          unsigned char parity, unsigned char flowControl,
                                          int useModem, unsigned short modemIndex) {
  // The ID is cut to 16 bits before the test: 65537 reaches channel 1, while -1 becomes 65535 and
  // is refused.
  Channel* ch = checkedChannel(channel);
  return ch ? serial::setPortParam(*ch, textOrEmpty(portName), baudRate, byteSize, stopBits, parity, flowControl,
                                   useModem, modemIndex, modem::usableModemCount())
            : 0;
}

QUILLON_API int QUILLON_CALL OpenPort(int channel) {
  Channel* ch = checkedChannel(channel);
  return ch ? serial::openPort(*ch) : 0;
}

QUILLON_API int QUILLON_CALL ClosePort(int channel) {
  Channel* ch = checkedChannel(channel);
  return ch ? serial::closePort(*ch) : 0;
}

QUILLON_API int QUILLON_CALL GetPortStatus(int channel) {
  // Runs before the channel check, so waiting line events are handled even when the channel number
  // is refused.
  modem::pumpLineEvents();  // a call's end or connection shows in the status
  Channel* ch = checkedChannel(channel);
  return ch ? serial::portStatus(*ch) : PortStatusBadChannel;
}

QUILLON_API int QUILLON_CALL GetInputDataCount(int channel) {
  modem::pumpLineEvents();
  Channel* ch = checkedChannel(channel);
  // By its value alone, the 0 for a refused channel cannot be told from a count of 0.
  return ch ? serial::inputDataCount(*ch) : 0;
}

QUILLON_API int QUILLON_CALL SendData(int channel, const void* data, unsigned int length,
                                      unsigned int* sent) {
  Channel* ch = checkedChannel(channel);
  if (ch == nullptr) return 0;
  // Needed even when length is 0. It is tested first, so if both pointers are null the message
  // names sent.
  if (sent == nullptr) return nullArgument(*ch, "SendData", "sent");
  // A null data with length 0 is let through, since there is nothing to read. When a check here
  // refuses the call, sent is left unwritten.
  if (data == nullptr && length > 0) return nullArgument(*ch, "SendData", "data");
  return serial::sendData(*ch, static_cast<const unsigned char*>(data), length, sent);
}

QUILLON_API int QUILLON_CALL ReceiveData(int channel, void* buffer, unsigned int maximum,
                                         unsigned int* received) {
  Channel* ch = checkedChannel(channel);
  if (ch == nullptr) return 0;
  if (received == nullptr) return nullArgument(*ch, "ReceiveData", "received");
  // As in SendData, a null buffer passes when maximum is 0, and a refused call leaves received
  // unwritten.
  if (buffer == nullptr && maximum > 0) return nullArgument(*ch, "ReceiveData", "buffer");
  return serial::receiveData(*ch, static_cast<unsigned char*>(buffer), maximum, received);
}

QUILLON_API int QUILLON_CALL EscapeCommFunc(int channel, int function) {
  Channel* ch = checkedChannel(channel);
  // No range check is made here, and a negative function turns into a large unsigned one: -1
  // arrives as 4294967295.
  return ch ? serial::escapeCommFunc(*ch, static_cast<unsigned int>(function)) : 0;
}

QUILLON_API int QUILLON_CALL GetCommStatus(int channel, int* modemStatus) {
  Channel* ch = checkedChannel(channel);
  if (ch == nullptr) return 0;
  if (modemStatus == nullptr) return nullArgument(*ch, "GetCommStatus", "modemStatus");
  return serial::commStatus(*ch, modemStatus);
}

// Does not go through checkedChannel: a number outside 0..7 is a valid request for the general
// text, and the check would overwrite that text with its own message just before it was read. No
// buffer size is passed, so the caller must provide room for the whole message.
QUILLON_API int QUILLON_CALL GetFeedback(int channel, char* buffer, int* length) {
  // Said in the general text, so that a channel's message stays to be fetched.
  if (buffer == nullptr) return nullArgument(-1, "GetFeedback", "buffer");
  if (length == nullptr) return nullArgument(-1, "GetFeedback", "length");
  *length = quillon::api::takeFeedback(channel, buffer);
  // Means that the call worked, not that there was a message; length tells that.
  return 1;
}

// Telephony is one session for the whole library, hence no channel argument.
QUILLON_API int QUILLON_CALL InitTAPI(void) { return modem::initTapi(); }

QUILLON_API int QUILLON_CALL CloseTAPI(void) { return modem::closeTapi(); }

QUILLON_API int QUILLON_CALL GetModemCount(void) { return modem::usableModemCount(); }

QUILLON_API int QUILLON_CALL GetModemPort(unsigned short modemIndex, char* buffer, int* length) {
  // With no channel to hold the message it goes to the general text, which GetFeedback returns for
  // a number such as -1.
  if (buffer == nullptr) return nullArgument(-1, "GetModemPort", "buffer");
  if (length == nullptr) return nullArgument(-1, "GetModemPort", "length");
  return modem::modemPort(modemIndex, buffer, length);
}

QUILLON_API int QUILLON_CALL GetModemName(unsigned short modemIndex, char* buffer, int* length) {
  if (buffer == nullptr) return nullArgument(-1, "GetModemName", "buffer");
  if (length == nullptr) return nullArgument(-1, "GetModemName", "length");
  return modem::modemName(modemIndex, buffer, length);
}

QUILLON_API int QUILLON_CALL MakeCall(int channel, const char* phoneNumber) {
  Channel* ch = checkedChannel(channel);
  return ch ? modem::makeCall(*ch, textOrEmpty(phoneNumber)) : 0;
}

QUILLON_API int QUILLON_CALL WaitForCall(int channel) {
  Channel* ch = checkedChannel(channel);
  return ch ? modem::waitForCall(*ch) : 0;
}

QUILLON_API int QUILLON_CALL DropCall(int channel) {
  Channel* ch = checkedChannel(channel);
  return ch ? modem::dropCall(*ch) : 0;
}

QUILLON_API int QUILLON_CALL GetLineStatus(int channel) {
  Channel* ch = checkedChannel(channel);
  // The cast gives both branches the type int; the assertions above tie this value to
  // LineStatusBadChannel.
  return ch ? modem::lineStatus(*ch) : static_cast<int>(quillon::kLineBadChannel);
}

// Direction 1 with protocol 5, for example, sets up a ZModem upload. Both bytes go on unchecked to
// setParam.
QUILLON_API int QUILLON_CALL XferSetParam(int channel, unsigned char direction, unsigned char protocol) {
  Channel* ch = checkedChannel(channel);
  return ch ? transfer::setParam(*ch, direction, protocol) : 0;
}

QUILLON_API int QUILLON_CALL XferSetWorkDir(int channel, const char* folder) {
  Channel* ch = checkedChannel(channel);
  return ch ? transfer::setWorkDir(*ch, textOrEmpty(folder)) : 0;
}

QUILLON_API int QUILLON_CALL XferClearAllFiles(int channel) {
  Channel* ch = checkedChannel(channel);
  return ch ? transfer::clearAllFiles(*ch) : 0;
}

QUILLON_API int QUILLON_CALL XferAddFile(int channel, const char* fileName) {
  Channel* ch = checkedChannel(channel);
  return ch ? transfer::addFile(*ch, textOrEmpty(fileName)) : 0;
}

// XMODEM carries no file name on the line, so a receiver can learn it only from its caller.
QUILLON_API int QUILLON_CALL XferSetDstFile(int channel, const char* fileName) {
  Channel* ch = checkedChannel(channel);
  return ch ? transfer::setDstFile(*ch, textOrEmpty(fileName)) : 0;
}

// The end of the transfer is not reported here: callers poll GetXferStatus until it gives 1
// (failed) or 6 (complete).
QUILLON_API int QUILLON_CALL XferStart(int channel) {
  Channel* ch = checkedChannel(channel);
  return ch ? transfer::start(*ch) : 0;
}

QUILLON_API int QUILLON_CALL XferStop(int channel) {
  Channel* ch = checkedChannel(channel);
  return ch ? transfer::stop(*ch) : 0;
}

QUILLON_API int QUILLON_CALL GetXferStatus(int channel) {
  Channel* ch = checkedChannel(channel);
  // A plain atomic read, cheap enough to poll from a timer. At status 6 the worker may still be
  // letting its last bytes leave; ClosePort waits for that.
  return ch ? static_cast<int>(ch->xfer.xferStatus.load()) : static_cast<int>(quillon::kXferBadChannel);
}

QUILLON_API int QUILLON_CALL XferGetCurrFileName(int channel, char* buffer, int* length) {
  Channel* ch = checkedChannel(channel);
  if (ch == nullptr) return 0;
  if (buffer == nullptr) return nullArgument(*ch, "XferGetCurrFileName", "buffer");
  if (length == nullptr) return nullArgument(*ch, "XferGetCurrFileName", "length");
  return transfer::currentFileName(*ch, buffer, length);
}

QUILLON_API int QUILLON_CALL XferGetCurrFileSize(int channel) {
  Channel* ch = checkedChannel(channel);
  // Size and byte count are loaded by separate calls, so the pair may straddle a change of file.
  // The size can also be 0, which matters to a caller working out a percentage.
  return ch ? ch->progress.currentFileSize.load() : 0;
}

QUILLON_API int QUILLON_CALL XferGetCurrBytes(int channel) {
  Channel* ch = checkedChannel(channel);
  return ch ? ch->progress.currentBytes.load() : 0;
}

}  // extern "C"
