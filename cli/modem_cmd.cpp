/*
 * Runs the telephony commands: listing the modems, dialling a number and answering a call. Dial
 * and answer share one path: startTelephony opens the session, bindModem ties the chosen modem to
 * the one channel in use, and followCall watches the line and then hands the connected call to
 * terminalLoop. Library failures are read back through takeFeedback and printed by failure, whose
 * result becomes the exit status. Once startTelephony has succeeded, each command must reach
 * CloseTAPI before it returns.
 */
#include "modem_cmd.h"

#include <cstdio>

#include "QuillonWin32.h"
#include "ports_cmd.h"
#include "quillon/feedback_texts.h"

namespace quillon::cli {
namespace {

constexpr int kChannel = 0;

enum LineStatus : int {
  kLineAnswering = LineStatusAnswering,
  kLineProceeding = LineStatusProceeding,
  kLineConnected = LineStatusConnected,
  kLineDisconnected = LineStatusDisconnected,
  kLineBusy = LineStatusBusy,
  kLineNoCall = LineStatusNoCall,
};

const char* lineStatusText(int status) {
  switch (status) {
    case LineStatusUnset: return "unset";
    case kLineAnswering: return "answering";
    case kLineProceeding: return "proceeding";
    case kLineConnected: return "connected";
    case kLineDisconnected: return "disconnected";
    case kLineBusy: return "busy";
    case kLineNoCall: return "no call";
    default: return "unknown";
  }
}

int failure(const std::string& message) {
  std::fprintf(stderr, "quillon: %s\n", message.c_str());
  return kExitFailed;
}

// Feedback is taken from kGeneral because no channel has been set up yet. A missing modem also
// gets modemListSource appended, so the user learns where the list is read from.
bool startTelephony() {
  if (InitTAPI() == 1) return true;
  std::string message = takeFeedback(kGeneral);
  if (texts::kindOf(message) == texts::Kind::noModem) message += " (" + modemListSource() + ")";
  failure(message.empty() ? "the telephony session could not be started" : message);
  return false;
}

// The text is cut by the length the getter reports, not at a terminator. With size 10 and a
// reported length of 12, 9 characters are kept. A getter that fails gives an empty string, and
// size must not exceed the buffer.
std::string modemText(int index, int(QUILLON_CALL* getter)(unsigned short, char*, int*), int size) {
  char buffer[64] = {};
  int length = 0;
  if (getter(static_cast<unsigned short>(index), buffer, &length) != 1) return {};
  if (length < 0) length = 0;
  if (length >= size) length = size - 1;
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Binds the modem to the channel; the exit status on failure.
int bindModem(const CallArgs& args) {
  // The range is checked before the index is narrowed to unsigned short, where -1 would turn into
  // 65535.
  if (args.modem < 0 || args.modem >= GetModemCount()) {
    return failure("there is no modem " + std::to_string(args.modem) + " (see quillon modems)");
  }
  std::string port = modemText(args.modem, GetModemPort, 10);
  if (SetPortParam(kChannel, port.c_str(), args.line.baud, static_cast<unsigned char>(args.line.dataBits),
                   static_cast<unsigned char>(args.line.stopBits), static_cast<unsigned char>(args.line.parity),
                   static_cast<unsigned char>(args.line.flow), 1, static_cast<unsigned short>(args.modem)) != 1) {
    return failure(takeFeedback(kChannel));
  }
  return kExitOk;
}

// Follows the line status until the call connects, then runs the terminal
// over it.
int followCall(const CallArgs& args) {
  double deadline = nowSeconds() + args.timeoutSeconds;
  // No real status has been shown yet, so the first one read is printed.
  int shown = -1;
  for (;;) {
    if (interrupted()) {
      DropCall(kChannel);
      return interruptExitStatus();
    }
    std::string message = takeFeedback(kChannel);
    if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
    int status = GetLineStatus(kChannel);
    if (status != shown) {
      std::fprintf(stderr, "line: %s\n", lineStatusText(status));
      shown = status;
    }
    // Leaving the loop here keeps the time-out to the set-up of the call; the terminal session is
    // not limited by it.
    if (status == kLineConnected) break;
    if (status == kLineDisconnected || status == kLineBusy) {
      DropCall(kChannel);
      return failure(std::string("the call ended: ") + lineStatusText(status));
    }
    // A time-out of zero or less waits without limit.
    if (args.timeoutSeconds > 0 && nowSeconds() > deadline) {
      DropCall(kChannel);
      return failure("no connection within the time-out");
    }
    sleepMs(50);
  }
  int result = terminalLoop(kChannel, true);
  DropCall(kChannel);
  return result;
}

}  // namespace

int runModems() {
  if (!startTelephony()) return kExitFailed;
  int count = GetModemCount();
  // An empty list is reported but is no failure: the exit status stays kExitOk.
  if (count == 0) std::printf("No data modems: %s.\n", modemListSource().c_str());
  for (int i = 0; i < count; ++i) {
    std::printf("%d  %-10s %s\n", i, modemText(i, GetModemPort, 10).c_str(), modemText(i, GetModemName, 50).c_str());
  }
  CloseTAPI();
  return kExitOk;
}

int runDial(const CallArgs& args) {
  if (!startTelephony()) return kExitFailed;
  int result = bindModem(args);
  if (result == kExitOk) {
    if (MakeCall(kChannel, args.number.c_str()) != 1) {
      result = failure(takeFeedback(kChannel));
    } else {
      result = followCall(args);
    }
  }
  CloseTAPI();
  return result;
}

int runAnswer(const CallArgs& args) {
  if (!startTelephony()) return kExitFailed;
  int result = bindModem(args);
  if (result == kExitOk) {
    if (WaitForCall(kChannel) != 1) {
      result = failure(takeFeedback(kChannel));
    } else {
      std::fprintf(stderr, "Waiting for a call on modem %d.\n", args.modem);
      result = followCall(args);
    }
  }
  CloseTAPI();
  return result;
}

}  // namespace quillon::cli
