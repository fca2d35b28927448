// The steps of a transfer as the Wine test programs take them: ports opened
// and transfers started through the exports, each step a check.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "check.h"
#include "library.h"

namespace wine_tests {

// Drives a channel through the exports in Api: openPort sets the port's parameters and then opens
// it, and start sets up a transfer and launches it. Both return their check's result, so callers
// can chain them with && and stop at the first failure, and both pass the channel's feedback text
// as the detail. The size here comes from the file's attributes, without opening it; -1 means they
// could not be read.
inline long fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<long>(data.nFileSizeLow);
}

// Makes an empty file at path, for the harness to see ("-" for none).
inline void markReady(const char* path) {
  if (std::string(path) == "-") return;
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

inline std::string feedback(const Api& api, int channel) {
  char text[300] = {};
  int length = 0;
  api.GetFeedback(channel, text, &length);
  return text;
}

inline bool openPort(Checker& c, const std::string& caseName, const Api& api, int channel, const char* port) {
  api.SetPortParam(channel, port, 115200, 8, 0, 0, 0, 0, 0);
  bool opened = api.OpenPort(channel) == 1;
  return c.check(opened, (caseName + ": OpenPort " + port).c_str(), "\"%s\"",
                 feedback(api, channel).c_str());
}

inline bool start(Checker& c, const std::string& caseName, const Api& api, int channel, unsigned char direction,
                  int protocol, const char* dir, const std::vector<std::string>& names) {
  api.XferSetParam(channel, direction, static_cast<unsigned char>(protocol));
  bool ok = api.XferSetWorkDir(channel, dir) == 1;
  if (direction == 1) {
    // The call stands left of && ok, so it runs even after an earlier step failed; only XferStart
    // is skipped then.
    ok = api.XferClearAllFiles(channel) == 1 && ok;
    for (const auto& n : names) ok = api.XferAddFile(channel, n.c_str()) == 1 && ok;
  } else if (protocol <= 2) {
    // Only these protocols take the destination name from names, which must then hold an entry;
    // other downloads ignore names.
    ok = api.XferSetDstFile(channel, names[0].c_str()) == 1 && ok;
  }
  ok = ok && api.XferStart(channel) == 1;
  return c.check(ok, (caseName + (direction == 1 ? ": XferStart of the upload" : ": XferStart of the download")).c_str(),
                 "\"%s\"", feedback(api, channel).c_str());
}

}  // namespace wine_tests
