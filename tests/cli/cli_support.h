// What the quillon tests share: the protocols, test files, the command
// lines of a transfer and the --json events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "process.h"
#include "quillon_test/files.hpp"

namespace quillon::test {

inline constexpr char kNotAvailable[] = "This protocol is not available in this build yet.";
inline const char* const kAllProtocols[] = {"xmodem", "xmodem-crc", "xmodem-1k", "ymodem",
                                            "ymodem-g", "zmodem", "kermit"};
// The batch protocols first: they need no --as.
inline const char* const kPreferred[] = {"zmodem", "ymodem", "kermit", "ymodem-g", "xmodem-1k", "xmodem-crc",
                                         "xmodem"};

// A test name part for a protocol ("xmodem-crc" -> "xmodem_crc").
std::string protocolTestName(const ::testing::TestParamInfo<const char*>& info);

inline bool singleFile(const std::string& protocol) { return protocol.rfind("xmodem", 0) == 0; }
inline bool notAvailable(const Process& p) { return p.err().find(kNotAvailable) != std::string::npos; }

// Test data that no XModem receiver may trim: it never ends in the pad byte.
Bytes fileBytes(std::size_t size, std::uint64_t seed);

std::vector<std::string> lines(const std::string& text);

std::vector<std::string> receiveArgs(const std::string& port, const std::string& protocol,
                                     const std::filesystem::path& dir, const std::string& as);

struct Batch {
  std::vector<std::pair<std::string, Bytes>> files;
};
// Three files (one for the XModem family, which carries one), written to dir.
Batch makeBatch(const std::filesystem::path& dir, const std::string& protocol);
std::vector<std::string> sendArgs(const std::string& port, const std::string& protocol,
                                  const std::filesystem::path& dir, const Batch& batch);

// The JSON events of one run, each line parsed; fails the test on a line
// that is not one JSON object.
std::vector<Json> events(const std::string& out);
// The events of one kind.
std::vector<Json> eventsOf(const std::string& out, const std::string& kind);
inline bool has(const Json& e, const char* field) { return e.object().count(field) != 0; }
inline const Json& at(const Json& e, const char* field) { return e.object().at(field); }

// Waits until the --json output (stdout, or stderr with fromErr) shows at
// least minBytes of a file; false when the process ends first or time is up.
bool waitForBytes(Process& p, double minBytes, std::chrono::milliseconds timeout, bool fromErr = false);

// The names in a folder, sorted.
std::vector<std::string> folderNames(const std::filesystem::path& dir);

}  // namespace quillon::test
