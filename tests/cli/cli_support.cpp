/*
 * Builds the command lines and test files for a transfer and reads back what the processes
 * printed. The batch made for a protocol also feeds the send arguments, so the files exist on disk
 * before a sender is started. Printed text is split into lines, parsed to JSON objects and then
 * filtered by kind, while a separate poll watches a process that is still running.
 */
#include "cli_support.h"

#include <algorithm>
#include <sstream>

namespace quillon::test {

std::string protocolTestName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (auto& c : name) {
    // GoogleTest does not accept a hyphen in a parameterized test's name.
    if (c == '-') c = '_';
  }
  return name;
}

Bytes fileBytes(std::size_t size, std::uint64_t seed) {
  Bytes b = randomBytes(size, seed);
  // The empty check must come first, since back() on an empty buffer is undefined.
  if (!b.empty() && b.back() == 0x1a) b.back() = 'E';
  return b;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> receiveArgs(const std::string& port, const std::string& protocol,
                                     const std::filesystem::path& dir, const std::string& as) {
  std::vector<std::string> args{"receive", "--port", port, "-p", protocol, "--dir", dir.string()};
  // The command refuses --as with a batch protocol, so the name is dropped for those.
  if (singleFile(protocol)) {
    args.push_back("--as");
    args.push_back(as);
  }
  return args;
}

Batch makeBatch(const std::filesystem::path& dir, const std::string& protocol) {
  Batch batch;
  if (singleFile(protocol)) {
    batch.files = {{"only.bin", fileBytes(5000, 1)}};
  } else {
    // Different sizes and seeds make a swapped or truncated file show up; the one-byte file is the
    // small edge case.
    batch.files = {{"a.bin", fileBytes(3000, 2)}, {"b.txt", fileBytes(1, 3)}, {"c.bin", fileBytes(20000, 4)}};
  }
  for (const auto& [name, bytes] : batch.files) writeFile(dir / name, bytes);
  return batch;
}

std::vector<std::string> sendArgs(const std::string& port, const std::string& protocol,
                                  const std::filesystem::path& dir, const Batch& batch) {
  std::vector<std::string> args{"send", "--port", port, "-p", protocol};
  for (const auto& f : batch.files) args.push_back((dir / f.first).string());
  return args;
}

std::vector<Json> events(const std::string& out) {
  std::vector<Json> result;
  for (const auto& line : lines(out)) {
    auto value = parseJson(line);
    // A bad line fails the test but is left out of the result, so callers can use has() and at()
    // on each element.
    EXPECT_TRUE(value && value->isObject()) << "not a JSON object: " << line;
    if (value && value->isObject()) result.push_back(*value);
  }
  return result;
}

std::vector<Json> eventsOf(const std::string& out, const std::string& kind) {
  std::vector<Json> result;
  for (const Json& e : events(out)) {
    if (has(e, "event") && at(e, "event").isString() && at(e, "event").string() == kind) result.push_back(e);
  }
  return result;
}

bool waitForBytes(Process& p, double minBytes, std::chrono::milliseconds timeout, bool fromErr) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& line : lines(fromErr ? p.err() : p.out())) {
      auto e = parseJson(line);
      // Lines that do not parse are skipped here, because a running process may have written only
      // part of its last line.
      if (e && e->isObject() && has(*e, "bytes") && at(*e, "bytes").isNumber() && at(*e, "bytes").number() >= minBytes) {
        return true;
      }
    }
    // This wait is both the 50 ms pause between polls and the check that the process has ended.
    if (p.wait(std::chrono::milliseconds(50))) return false;
  }
  return false;
}

std::vector<std::string> folderNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so sorting is what lets callers compare the whole
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quillon::test
