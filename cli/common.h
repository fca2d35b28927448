// Shared pieces of the quillon commands: protocol names, line options, port
// names and the library's texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillonWin32.h"
#include "console.h"

namespace quillon::cli {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// A send whose batch ended with some files skipped by the receiver.
inline constexpr int kExitSkipped = 3;
// Stopped by a signal: 128 + its number (130 for Ctrl-C).
inline constexpr int kExitInterrupted = 130;

// Transfer status codes of GetXferStatus.
inline constexpr int kStatusFailed = XferStatusFailed;
inline constexpr int kStatusStarted = XferStatusStarted;
inline constexpr int kStatusFileBegun = XferStatusFileBegun;
inline constexpr int kStatusProgress = XferStatusProgress;
inline constexpr int kStatusFileDone = XferStatusFileDone;
inline constexpr int kStatusComplete = XferStatusComplete;

struct ProtocolName {
  const char* name;
  int code;
  bool singleFile;  // carries one file; the receiver names it (--as)
};
// In the order the demo runs them.
inline constexpr ProtocolName kProtocols[] = {
    {"xmodem", XferProtocolXmodem, true},     {"xmodem-crc", XferProtocolXmodemCrc, true},
    {"xmodem-1k", XferProtocolXmodem1k, true}, {"ymodem", XferProtocolYmodem, false},
    {"ymodem-g", XferProtocolYmodemG, false},  {"zmodem", XferProtocolZmodem, false},
    {"kermit", XferProtocolKermit, false},
};
const ProtocolName* findProtocol(const std::string& name);
std::vector<std::string> protocolNames();

// --flow as the user gives it. The library's codes leave part of the port's
// flow settings as they are (0 all of them, 1 whether XON/XOFF is on, 2 the
// XON/XOFF switches), so the tool sets that part itself first (FlowPreset).
enum class FlowChoice { keep, none, xonxoff, rtscts };

// Line settings as the user gives them; codes as SetPortParam takes them.
struct LineOptions {
  unsigned baud = 115200;
  int dataBits = 8;
  int parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stopBits = 0;  // 0 one, 1 one and a half, 2 two
  int flow = 0;      // 0 leave the port's flow settings, 1 XON/XOFF, 2 RTS/CTS
  FlowChoice flowChoice = FlowChoice::keep;
};

// The port name SetPortParam takes for what the user typed. On POSIX
// systems a name such as "ttyUSB0" or "pts/7" as it is, a device path under
// /dev/ without "/dev/" (a symbolic link such as /dev/serial/by-id/... is
// followed when its own name is too long); on Windows COM1 to COM256, or a
// device name with or without \\.\ in front. Nothing, with the reason in
// error, when the library cannot name that port. (cli/*/ports.cpp)
std::optional<std::string> portNameFor(const std::string& given, std::string& error);
// What --port takes, for the help text.
extern const char kPortHelp[];
// The same for send and receive, which on POSIX systems also take "-" for
// the standard streams; and the help of --stdio there. Where the library
// cannot take the standard streams (Windows) --stdio is left out of the
// help (kStdioHelp is empty), and refused when given.
extern const char kTransferPortHelp[];
extern const char kStdioHelp[];

// The --stop-bits the system's ports take, with SetPortParam's codes: one
// and a half where the system has it (Windows).
struct StopBitsName {
  const char* name;
  int code;
};
extern const std::vector<StopBitsName> kStopBitsNames;
extern const char kStopBitsHelp[];

// GetFeedback of a channel (0..7), or of the general text for kGeneral.
inline constexpr int kGeneral = 100;
std::string takeFeedback(int channel);
std::string currentFileName(int channel);

// Tells when a transfer has ended. Status 6 ends it at once; status 1 only
// once it has held for a moment, because a sender that cannot open one file
// of its list shows 1 and then goes on with the next.
class EndWatch {
 public:
  bool ended(int status);

 private:
  double failedSince_ = -1;
};

// Sets the flow control that the library's code leaves alone on the device
// the library opens for portName, unless another program holds the device:
// none turns RTS/CTS and XON/XOFF off, xonxoff turns XON/XOFF on and RTS/CTS
// off, rtscts turns XON/XOFF off. On POSIX systems the device stays open in
// the object until it goes, so that no last close between this and the
// library's open drops DTR. (cli/*/ports.cpp)
class FlowPreset {
 public:
  FlowPreset(const std::string& portName, FlowChoice choice);
  ~FlowPreset();
  FlowPreset(const FlowPreset&) = delete;
  FlowPreset& operator=(const FlowPreset&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Opens channel on port with the line options; the library's message when it
// fails, with the reason the system gives for that device beside it.
std::optional<std::string> openPort(int channel, const std::string& port, const LineOptions& line);

// strerror's text as it reads inside a sentence ("no space left on device").
std::string systemReason(int error);

// Why the device the library opens for portName cannot be opened, as the
// system says when the tool tries it itself ("in use by another program",
// "permission denied"...); empty when it opens. (cli/*/ports.cpp)
std::string whyPortFails(const std::string& portName);

}  // namespace quillon::cli
