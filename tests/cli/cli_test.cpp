// quillon as a user runs it: transfers between two quillon processes over the
// line simulator, usage errors, failures, Ctrl-C, --json and the terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "json.h"
#include "process.h"
#include "pty_pair.h"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kNotAvailable[] = "This protocol is not available in this build yet.";
const char* const kAllProtocols[] = {"xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g", "zmodem", "kermit"};
// The batch protocols first: they need no --as.
const char* const kPreferred[] = {"zmodem", "ymodem", "kermit", "ymodem-g", "xmodem-1k", "xmodem-crc", "xmodem"};

bool singleFile(const std::string& protocol) { return protocol.rfind("xmodem", 0) == 0; }

bool notAvailable(const Process& p) { return p.err().find(kNotAvailable) != std::string::npos; }

// Test data that no XModem receiver may trim: it never ends in the pad byte.
Bytes fileBytes(std::size_t size, std::uint64_t seed) {
  Bytes b = randomBytes(size, seed);
  if (!b.empty() && b.back() == 0x1a) b.back() = 'E';
  return b;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> receiveArgs(const std::string& port, const std::string& protocol, const fs::path& dir,
                                     const std::string& as) {
  std::vector<std::string> args{"receive", "--port", port, "-p", protocol, "--dir", dir.string()};
  if (singleFile(protocol)) {
    args.push_back("--as");
    args.push_back(as);
  }
  return args;
}

struct Batch {
  std::vector<std::pair<std::string, Bytes>> files;
};

Batch makeBatch(const fs::path& dir, const std::string& protocol) {
  Batch batch;
  if (singleFile(protocol)) {
    batch.files = {{"only.bin", fileBytes(5000, 1)}};
  } else {
    batch.files = {{"a.bin", fileBytes(3000, 2)}, {"b.txt", fileBytes(1, 3)}, {"c.bin", fileBytes(20000, 4)}};
  }
  for (const auto& [name, bytes] : batch.files) writeFile(dir / name, bytes);
  return batch;
}

class CliTransfer : public ::testing::TestWithParam<const char*> {};

TEST_P(CliTransfer, SendsAndReceivesOverTheLine) {
  std::string protocol = GetParam();
  LineSim line;
  TempDir dir("quillon-cli");
  fs::path sendDir = dir.subdir("send");
  fs::path recvDir = dir.subdir("recv");
  Batch batch = makeBatch(sendDir, protocol);

  // The receiver gets its port as a device path, the sender as a port name.
  Process receiver(dir.path(), receiveArgs(line.pathB(), protocol, recvDir, "got.bin"));
  std::vector<std::string> sendArgs{"send", "--port", line.portA(), "-p", protocol};
  for (const auto& f : batch.files) sendArgs.push_back((sendDir / f.first).string());
  Process sender(dir.path(), sendArgs);

  auto sent = sender.wait(60s);
  auto received = receiver.wait(60s);
  if (notAvailable(sender) || notAvailable(receiver)) GTEST_SKIP() << protocol << " is not in this build yet";
  ASSERT_EQ(sent, 0) << sender.err();
  ASSERT_EQ(received, 0) << receiver.err();
  // Not on a terminal and without --json, a transfer says nothing.
  EXPECT_EQ(sender.out(), "");
  EXPECT_EQ(receiver.out(), "");
  for (const auto& [name, bytes] : batch.files) {
    fs::path got = recvDir / (singleFile(protocol) ? std::string("got.bin") : name);
    EXPECT_TRUE(bytesEqual(bytes, readFile(got))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, CliTransfer, ::testing::ValuesIn(kAllProtocols),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

struct UsageCase {
  const char* what;
  std::vector<std::string> args;
  const char* said;  // part of the message on stderr
};

TEST(CliUsage, RefusesWithStatusTwo) {
  TempDir dir("quillon-cli");
  writeFile(dir / "one.bin", fileBytes(10, 1));
  writeFile(dir / "two.bin", fileBytes(10, 2));
  fs::path other = dir.subdir("other");
  writeFile(other / "three.bin", fileBytes(10, 3));
  std::string one = (dir / "one.bin").string();
  std::string two = (dir / "two.bin").string();
  std::string three = (other / "three.bin").string();
  std::string folder = dir.path().string();
  const UsageCase cases[] = {
      {"no command", {}, "A subcommand is required"},
      {"unknown protocol", {"send", "--port", "pts/1", "-p", "zmodem2", one}, "zmodem2"},
      {"no port", {"send", "-p", "zmodem", one}, "--port"},
      {"bad parity", {"send", "--port", "pts/1", "-p", "zmodem", "--parity", "sometimes", one}, "sometimes"},
      {"bad stop bits", {"send", "--port", "pts/1", "-p", "zmodem", "--stop-bits", "3", one}, "3"},
      {"stop bits as a code", {"send", "--port", "pts/1", "-p", "zmodem", "--stop-bits", "0", one}, "0"},
      {"parity as a code", {"send", "--port", "pts/1", "-p", "zmodem", "--parity", "2", one}, "2"},
      {"bad data bits", {"send", "--port", "pts/1", "-p", "zmodem", "--data-bits", "9", one}, "9"},
      {"bad flow", {"send", "--port", "pts/1", "-p", "zmodem", "--flow", "dsrdtr", one}, "dsrdtr"},
      {"missing file", {"send", "--port", "pts/1", "-p", "zmodem", folder + "/none.bin"}, "none.bin"},
      {"two files for xmodem", {"send", "--port", "pts/1", "-p", "xmodem", one, two}, "exactly one file"},
      {"two folders", {"send", "--port", "pts/1", "-p", "zmodem", one, three}, "one folder"},
      {"port outside /dev", {"send", "--port", "/tmp/ttyS0", "-p", "zmodem", one}, "/dev/"},
      {"port name too long", {"send", "--port", "ttyUSB01234", "-p", "zmodem", one}, "at most 9 characters"},
      {"xmodem receive without --as", {"receive", "--port", "pts/1", "-p", "xmodem", "--dir", folder}, "--as"},
      {"--as with a batch protocol",
       {"receive", "--port", "pts/1", "-p", "zmodem", "--dir", folder, "--as", "x.bin"},
       "--as"},
      {"receive into no folder", {"receive", "--port", "pts/1", "-p", "zmodem", "--dir", folder + "/none"}, "none"},
  };
  for (const auto& c : cases) {
    Result r = run(dir.path(), c.args);
    EXPECT_EQ(r.status, 2) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << "\n" << r.err;
  }
}

TEST(CliFailure, PortThatCannotOpenGivesStatusOneAndTheMessage) {
  TempDir dir("quillon-cli");
  writeFile(dir / "one.bin", fileBytes(10, 1));
  Result r = run(dir.path(), {"send", "--port", "pts/99999", "-p", "zmodem", (dir / "one.bin").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can not open port pts/99999"), std::string::npos) << r.err;
}

TEST(CliFailure, TransferCancelledByThePeerGivesStatusOneAndTheMessage) {
  TempDir dir("quillon-cli");
  writeFile(dir / "one.bin", fileBytes(1000, 1));
  PtyPair pty;
  Process sender(dir.path(), {"send", "--port", pty.portName(), "-p", "xmodem", (dir / "one.bin").string()});
  // The receiver answers with five CAN bytes until the sender gives up.
  const std::uint8_t cancel[5] = {0x18, 0x18, 0x18, 0x18, 0x18};
  std::optional<int> status;
  for (int i = 0; i < 50 && !status; ++i) {
    pty.write(cancel, sizeof cancel);
    status = sender.wait(200ms);
  }
  if (notAvailable(sender)) GTEST_SKIP() << "xmodem is not in this build yet";
  ASSERT_TRUE(status.has_value()) << "the sender did not stop";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(sender.err().find("File-Transfer is aborted."), std::string::npos) << sender.err();
}

// The JSON events of one run, each line parsed; fails the test on a line
// that is not one JSON object.
std::vector<Json> events(const std::string& out) {
  std::vector<Json> result;
  for (const auto& line : lines(out)) {
    auto value = parseJson(line);
    EXPECT_TRUE(value && value->isObject()) << "not a JSON object: " << line;
    if (value && value->isObject()) result.push_back(*value);
  }
  return result;
}

bool has(const Json& e, const char* field) { return e.object().count(field) != 0; }
const Json& at(const Json& e, const char* field) { return e.object().at(field); }

TEST(CliJson, EveryLineIsAnEventWithTheDocumentedFields) {
  for (const char* protocol : kPreferred) {
    LineSim line;
    TempDir dir("quillon-cli");
    fs::path sendDir = dir.subdir("send");
    fs::path recvDir = dir.subdir("recv");
    Batch batch = makeBatch(sendDir, protocol);
    auto recvArgs = receiveArgs(line.portB(), protocol, recvDir, "got.bin");
    recvArgs.push_back("--json");
    Process receiver(dir.path(), recvArgs);
    std::vector<std::string> sendArgs{"send", "--json", "--port", line.portA(), "-p", protocol};
    for (const auto& f : batch.files) sendArgs.push_back((sendDir / f.first).string());
    Process sender(dir.path(), sendArgs);
    auto sent = sender.wait(60s);
    auto received = receiver.wait(60s);
    if (notAvailable(sender) || notAvailable(receiver)) continue;
    ASSERT_EQ(sent, 0) << sender.err();
    ASSERT_EQ(received, 0) << receiver.err();

    for (const Process* p : {&sender, &receiver}) {
      std::vector<Json> all = events(p->out());
      ASSERT_FALSE(all.empty());
      std::map<std::string, double> lastBytes;
      std::map<std::string, double> finalBytes;
      for (const Json& e : all) {
        ASSERT_TRUE(has(e, "event") && at(e, "event").isString());
        const std::string& kind = at(e, "event").string();
        if (kind == "progress") {
          for (const char* field : {"status", "bytes", "size", "percent", "rate", "elapsed"}) {
            ASSERT_TRUE(has(e, field) && at(e, field).isNumber()) << field;
          }
          ASSERT_TRUE(has(e, "file") && at(e, "file").isString());
          ASSERT_TRUE(has(e, "left") && (at(e, "left").isNumber() || at(e, "left").isNull()));
          const std::string& file = at(e, "file").string();
          double bytes = at(e, "bytes").number();
          if (!file.empty()) {
            EXPECT_GE(bytes, lastBytes[file]) << file << " went back";
            lastBytes[file] = bytes;
            finalBytes[file] = bytes;
          }
        } else if (kind == "feedback") {
          EXPECT_TRUE(has(e, "text") && at(e, "text").isString());
        } else {
          EXPECT_EQ(kind, "end");
        }
      }
      const Json& last = all.back();
      EXPECT_EQ(at(last, "event").string(), "end");
      EXPECT_EQ(at(last, "status").number(), 6);
      EXPECT_EQ(at(last, "result").string(), "complete");
      // The events sample the getters, so a quick file may pass unseen; the
      // ones seen are the batch's, and the last shows its whole size.
      for (const auto& [shown, bytes] : finalBytes) {
        bool known = false;
        for (const auto& f : batch.files) known = known || f.first == shown;
        EXPECT_TRUE(known || (singleFile(protocol) && shown == "got.bin")) << shown;
      }
      auto progress = std::find_if(all.rbegin(), all.rend(),
                                   [](const Json& e) { return at(e, "event").string() == "progress"; });
      ASSERT_NE(progress, all.rend());
      const Json& final = *progress;
      EXPECT_EQ(at(final, "status").number(), 6);
      EXPECT_EQ(at(final, "bytes").number(), static_cast<double>(batch.files.back().second.size()));
      // A receiver may not learn the size (Kermit without attributes says 0).
      double size = at(final, "size").number();
      if (p == &sender || size != 0) {
        EXPECT_EQ(size, static_cast<double>(batch.files.back().second.size()));
      }
    }
    return;
  }
  GTEST_SKIP() << "no protocol is in this build yet";
}

// Waits until the --json output shows at least minBytes of a file, or the
// process ends.
bool waitForBytes(Process& p, double minBytes, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& line : lines(p.out())) {
      auto e = parseJson(line);
      if (e && e->isObject() && has(*e, "bytes") && at(*e, "bytes").number() >= minBytes) return true;
    }
    if (p.wait(50ms)) return false;
  }
  return false;
}

TEST(CliInterrupt, CtrlCStopsKeepsThePartAndExits130) {
  constexpr std::size_t kSize = 100000;  // about a minute at 19200 baud
  for (const char* protocol : kPreferred) {
    LineSimOptions paced;
    paced.baud = 19200;
    LineSim line(paced);
    TempDir dir("quillon-cli");
    fs::path sendDir = dir.subdir("send");
    fs::path recvDir = dir.subdir("recv");
    Bytes bytes = fileBytes(kSize, 9);
    writeFile(sendDir / "big.bin", bytes);
    auto recvArgs = receiveArgs(line.portB(), protocol, recvDir, "big.bin");
    recvArgs.push_back("--json");
    Process receiver(dir.path(), recvArgs);
    Process sender(dir.path(), {"send", "--port", line.portA(), "-p", protocol, (sendDir / "big.bin").string()});

    bool moving = waitForBytes(receiver, 2048, 30s);
    if (!moving && (notAvailable(receiver) || notAvailable(sender))) continue;
    ASSERT_TRUE(moving) << receiver.err() << sender.err();
    receiver.signal(SIGINT);
    auto status = receiver.wait(5s);
    ASSERT_TRUE(status.has_value()) << "Ctrl-C did not stop the receiver";
    EXPECT_EQ(*status, 130);
    EXPECT_NE(receiver.err().find("stopped by Ctrl-C"), std::string::npos) << receiver.err();
    auto all = events(receiver.out());
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(at(all.back(), "result").string(), "interrupted");

    // The part received so far stays, and it is the start of the file.
    Bytes part = readFile(recvDir / "big.bin");
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), kSize);
    EXPECT_TRUE(bytesEqual(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(part.size())), part));

    // The sender stops the same way.
    sender.signal(SIGINT);
    EXPECT_EQ(sender.wait(5s), 130);
    return;
  }
  GTEST_SKIP() << "no protocol is in this build yet";
}

TEST(CliTerm, CarriesBytesBothWays) {
  LineSim line;
  TempDir dir("quillon-cli");
  int far = open(line.pathB().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far, 0);
  Process term(dir.path(), {"term", "--port", line.portA()}, std::string("ping"));
  std::string seen;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (seen.find("ping") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{far, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buffer[64];
      ssize_t n = read(far, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(seen, "ping");
  ASSERT_EQ(write(far, "pong", 4), 4);
  // With its input at an end, term leaves once the line is quiet.
  EXPECT_EQ(term.wait(10s), 0) << term.err();
  EXPECT_EQ(term.out(), "pong");
  close(far);
}

}  // namespace
}  // namespace quillon::test
