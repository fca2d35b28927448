/*
 * Gives the commands their protocol lookup, the library's texts as strings, the opening of a port
 * and the test for a transfer's end. openPort applies the settings before it opens, and a failure
 * at either step returns takeFeedback's message or a fallback text.
 */
#include "common.h"

#include <cctype>
#include <cstring>

#include "QuillonWin32.h"

namespace quillon::cli {

// The match is exact, case included; null means an unknown name.
const ProtocolName* findProtocol(const std::string& name) {
  for (const auto& p : kProtocols) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::vector<std::string> protocolNames() {
  std::vector<std::string> names;
  for (const auto& p : kProtocols) names.emplace_back(p.name);
  return names;
}

std::string takeFeedback(int channel) {
  char buffer[300] = {};
  int length = 0;
  GetFeedback(channel, buffer, &length);
  if (length < 0) length = 0;
  // Whatever length comes back, at most 299 bytes are read from the buffer.
  if (length > static_cast<int>(sizeof buffer) - 1) length = sizeof buffer - 1;
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string currentFileName(int channel) {
  char buffer[100] = {};
  int length = 0;
  XferGetCurrFileName(channel, buffer, &length);
  if (length < 0) length = 0;
  if (length > static_cast<int>(sizeof buffer) - 1) length = sizeof buffer - 1;
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string systemReason(int error) {
  std::string text = std::strerror(error);
  // The unsigned char cast keeps tolower defined for bytes above 127.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::optional<std::string> openPort(int channel, const std::string& port, const LineOptions& line) {
  if (SetPortParam(channel, port.c_str(), line.baud, static_cast<unsigned char>(line.dataBits),
                   static_cast<unsigned char>(line.stopBits), static_cast<unsigned char>(line.parity),
                   static_cast<unsigned char>(line.flow), 0, 0) != 1) {
    std::string message = takeFeedback(channel);
    return message.empty() ? std::string("the port settings were refused") : message;
  }
  std::optional<FlowPreset> preset;
  // The preset lives until OpenPort has returned, so it spans the library's own open.
  if (line.flowChoice != FlowChoice::keep && port != "-") preset.emplace(port, line.flowChoice);
  int opened = OpenPort(channel);
  preset.reset();
  if (opened != 1) {
    std::string message = takeFeedback(channel);
    // A step after the open may have failed: the port lets go of what it holds.
    ClosePort(channel);
    if (message.empty()) message = "the port could not be opened";
    // This probe tries the device itself, so it follows ClosePort; otherwise the channel's own
    // hold could be taken for the cause.
    std::string why = port == "-" ? std::string() : whyPortFails(port);
    return why.empty() ? message : message + " (" + why + ")";
  }
  return std::nullopt;
}

// Must be polled: status 1 first seen at 10.0 s gives false, and still 1 at 10.4 s gives true, but
// a 4 in between restarts the count.
bool EndWatch::ended(int status) {
  constexpr double kFailedHolds = 0.3;
  if (status == kStatusComplete) return true;
  if (status != kStatusFailed) {
    failedSince_ = -1;
    return false;
  }
  double now = nowSeconds();
  if (failedSince_ < 0) failedSince_ = now;
  return now - failedSince_ >= kFailedHolds;
}

}  // namespace quillon::cli
