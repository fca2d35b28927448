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

#include "cli_support.h"
#include "pty_pair.h"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The parameter is a protocol name as the -p option takes it. The suite instantiated below runs
// the body once for each entry of kAllProtocols.
class CliTransfer : public ::testing::TestWithParam<const char*> {};

TEST_P(CliTransfer, SendsAndReceivesOverTheLine) {
  std::string protocol = GetParam();
  LineSim line;
  TempDir dir("quillon-cli");
  fs::path sendDir = dir.subdir("send");
  fs::path recvDir = dir.subdir("recv");
  // The batch keeps the names and bytes of what was written to sendDir, so that the received
  // copies can be compared with memory at the end.
  Batch batch = makeBatch(sendDir, protocol);

  // The receiver gets its port as a device path, the sender as a port name
  // and its options after the file names.
  Process receiver(dir.path(), receiveArgs(line.pathB(), protocol, recvDir, "got.bin"));
  std::vector<std::string> args{"send"};
  for (const auto& f : batch.files) args.push_back((sendDir / f.first).string());
  for (const char* option : {"--port", line.portA().c_str(), "-p", protocol.c_str()}) args.push_back(option);
  Process sender(dir.path(), args);

  auto sent = sender.wait(60s);
  auto received = receiver.wait(60s);
  // This has to come before the status checks: a build without the protocol would fail them, where
  // the test should only be skipped.
  if (notAvailable(sender) || notAvailable(receiver)) GTEST_SKIP() << protocol << " is not in this build yet";
  // A wait that runs out of time gives an empty optional, which is not equal to 0, so a process
  // that hangs fails here just like one that ends with an error.
  ASSERT_EQ(sent, 0) << sender.err();
  ASSERT_EQ(received, 0) << receiver.err();
  // Not on a terminal and without --json, a transfer says nothing.
  EXPECT_EQ(sender.out(), "");
  EXPECT_EQ(receiver.out(), "");
  for (const auto& [name, bytes] : batch.files) {
    // XModem sends no file name, so its one file lands under the name given with --as. The batch
    // protocols carry the names, and each file must arrive under its own.
    fs::path got = recvDir / (singleFile(protocol) ? std::string("got.bin") : name);
    EXPECT_TRUE(bytesEqual(bytes, readFile(got))) << name;
  }
}

// The names go through protocolTestName because a GoogleTest name may not hold the hyphen of names
// such as xmodem-crc.
INSTANTIATE_TEST_SUITE_P(Protocols, CliTransfer, ::testing::ValuesIn(kAllProtocols), protocolTestName);

// One command line that must be refused. The field what only labels a failure; said must occur
// somewhere in stderr, so it can be the one word that shows the refusal was for the right reason.
struct UsageCase {
  const char* what;
  std::vector<std::string> args;
  const char* said;  // part of the message on stderr
};

// Messages short enough to read: no range printed in 300 digits.
constexpr std::size_t kReadableMessage = 200;

// Status 2 sets a refused command line apart from a port or transfer that fails, for which the
// CliFailure tests expect 1.
TEST(CliUsage, RefusesWithStatusTwo) {
  TempDir dir("quillon-cli");
  writeFile(dir / "one.bin", fileBytes(10, 1));
  writeFile(dir / "two.bin", fileBytes(10, 2));
  // A second one.bin in another folder gives two different paths with the same file name, which
  // the case of two files of one name needs.
  fs::path other = dir.subdir("other");
  writeFile(other / "one.bin", fileBytes(10, 3));
  std::string one = (dir / "one.bin").string();
  std::string two = (dir / "two.bin").string();
  std::string otherOne = (other / "one.bin").string();
  std::string folder = dir.path().string();
  // Apart from the cases about a missing file or a folder, a send is given files that exist, so
  // that the refusal comes from the option under test and not from the file.
  const UsageCase cases[] = {
      {"no command", {}, "A subcommand is required"},
      {"unknown protocol", {"send", "--port", "pts/1", "-p", "zmodem2", one}, "zmodem2"},
      {"no port", {"send", "-p", "zmodem", one}, "--port"},
      {"bad parity", {"send", "--port", "pts/1", "-p", "zmodem", "--parity", "sometimes", one}, "sometimes"},
      {"bad stop bits", {"send", "--port", "pts/1", "-p", "zmodem", "--stop-bits", "3", one}, "3"},
      {"stop bits as a code", {"send", "--port", "pts/1", "-p", "zmodem", "--stop-bits", "0", one}, "0"},
      // termios has no one and a half stop bits (the Windows tool offers them).
      {"one and a half stop bits", {"send", "--port", "pts/1", "--stop-bits", "1.5", one}, "1.5 not in {1,2}"},
      {"parity as a code", {"send", "--port", "pts/1", "-p", "zmodem", "--parity", "2", one}, "2"},
      {"bad data bits", {"send", "--port", "pts/1", "-p", "zmodem", "--data-bits", "9", one}, "9"},
      {"bad flow", {"send", "--port", "pts/1", "-p", "zmodem", "--flow", "dsrdtr", one}, "dsrdtr"},
      {"missing file", {"send", "--port", "pts/1", "-p", "zmodem", folder + "/none.bin"}, "none.bin: no such file"},
      {"a folder to send", {"send", "--port", "pts/1", folder}, "is a folder"},
      {"baud 0", {"send", "--port", "pts/1", "--baud", "0", one}, "0 is not a line speed"},
      {"baud not a number", {"send", "--port", "pts/1", "--baud", "fast", one}, "fast is not a line speed"},
      {"an option send does not have", {"send", one, "--timeout", "5", "--port", "pts/1"}, "--timeout"},
      {"--overwrite and --protect", {"receive", "--port", "pts/1", "-y", "--protect"}, "--protect"},
      {"--as with a folder", {"receive", "--port", "pts/1", "-p", "xmodem", "--as", "sub/x.bin"}, "a file name"},
      {"line settings with --stdio", {"send", "--stdio", "--baud", "9600", one}, "--baud does not go with --stdio"},
      {"--stdio and a port", {"receive", "--stdio", "--port", "pts/1"}, "name two lines"},
      {"a terminal on standard input and output", {"term", "--port", "-"}, "send --stdio and receive --stdio only"},
      {"two files for xmodem", {"send", "--port", "pts/1", "-p", "xmodem", one, two}, "exactly one file"},
      {"two files of one name", {"send", "--port", "pts/1", "-p", "zmodem", one, two, otherOne},
       "two files are named one.bin"},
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
    // These are EXPECT checks, so one bad case does not hide those after it; the label and stderr
    // printed with each tell which command line failed.
    EXPECT_EQ(r.status, 2) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_LT(r.err.size(), kReadableMessage) << c.what << "\n" << r.err;
    // The parser's messages too say whose they are.
    EXPECT_EQ(r.err.rfind("quillon: ", 0), 0u) << c.what << "\n" << r.err;
  }
}

// The tool runs by its full path here; the help names it as it is typed.
TEST(CliUsage, HelpNamesTheToolNotItsPath) {
  TempDir dir("quillon-cli");
  // The empty command stands for the tool itself, so its arguments are --help alone; the other
  // asks a subcommand for its help.
  for (const std::vector<std::string>& command : {std::vector<std::string>{}, std::vector<std::string>{"send"}}) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    Result r = run(dir.path(), args);
    std::string usage = command.empty() ? "Usage: quillon [OPTIONS]" : "Usage: quillon send [OPTIONS]";
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline in front ties the usage to the start of a line, and the name must follow it
    // directly: a path printed before quillon would not match.
    EXPECT_NE(r.out.find("\n" + usage), std::string::npos) << r.out;
  }
  // A send takes files from several folders.
  EXPECT_NE(run(dir.path(), {"send", "--help"}).out.find("files to send, from any folders"), std::string::npos);
}

TEST(CliFailure, PortThatCannotOpenGivesStatusOneAndTheMessage) {
  TempDir dir("quillon-cli");
  writeFile(dir / "one.bin", fileBytes(10, 1));
  // pts/99999 has exactly nine characters, the most the usage check lets through, so the command
  // gets as far as opening the port. A longer name would end with status 2 instead.
  Result r = run(dir.path(), {"send", "--port", "pts/99999", "-p", "zmodem", (dir / "one.bin").string()});
  EXPECT_EQ(r.status, 1);
  // The library's text, and the system's reason beside it.
  EXPECT_NE(r.err.find("Can not open port pts/99999 (no such device: /dev/pts/99999)"), std::string::npos) << r.err;
}

TEST(CliFailure, TransferCancelledByThePeerGivesStatusOneAndTheMessage) {
  TempDir dir("quillon-cli");
  writeFile(dir / "one.bin", fileBytes(1000, 1));
  // No second quillon runs here. The test itself plays the receiver by writing to its side of the
  // pair.
  PtyPair pty;
  Process sender(dir.path(), {"send", "--port", pty.portName(), "-p", "xmodem", (dir / "one.bin").string()});
  // The receiver answers with five CAN bytes until the sender gives up.
  const std::uint8_t cancel[5] = {0x18, 0x18, 0x18, 0x18, 0x18};
  std::optional<int> status;
  // The bytes are sent again on each turn, since a single burst could come before the sender is
  // listening. Fifty turns of 200 ms give it up to ten seconds, and the wait is also the pause
  // between bursts.
  for (int i = 0; i < 50 && !status; ++i) {
    pty.write(cancel, sizeof cancel);
    status = sender.wait(200ms);
  }
  if (notAvailable(sender)) GTEST_SKIP() << "xmodem is not in this build yet";
  // This must be an ASSERT, as the next line reads the optional.
  ASSERT_TRUE(status.has_value()) << "the sender did not stop";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(sender.err().find("File-Transfer is aborted."), std::string::npos) << sender.err();
}

// Checks the events of a sender and a receiver against each other's batch. It tries the protocols
// in the order of kPreferred and does the full check for the first one the build has.
TEST(CliJson, EveryLineIsAnEventWithTheDocumentedFields) {
  for (const char* protocol : kPreferred) {
    // Each try gets a new line and new folders, so nothing left by a skipped protocol can reach
    // the next.
    LineSim line;
    TempDir dir("quillon-cli");
    fs::path sendDir = dir.subdir("send");
    fs::path recvDir = dir.subdir("recv");
    Batch batch = makeBatch(sendDir, protocol);
    auto recvArgs = receiveArgs(line.portB(), protocol, recvDir, "got.bin");
    recvArgs.push_back("--json");
    Process receiver(dir.path(), recvArgs);
    // This local vector hides the sendArgs function of the same name. The option --json stands
    // before the file names here and at the end for the receiver, so both places are tried.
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
      // Both maps are keyed by file name. An entry read for the first time starts at 0, so the
      // first event of a file needs no special case.
      std::map<std::string, double> lastBytes;
      std::map<std::string, double> finalBytes;
      for (const Json& e : all) {
        // The field checks are ASSERTs because the reads after them rely on the field being there:
        // at throws when it is missing.
        ASSERT_TRUE(has(e, "event") && at(e, "event").isString());
        const std::string& kind = at(e, "event").string();
        if (kind == "progress") {
          for (const char* field : {"status", "bytes", "size", "percent", "rate", "elapsed"}) {
            ASSERT_TRUE(has(e, field) && at(e, field).isNumber()) << field;
          }
          ASSERT_TRUE(has(e, "file") && at(e, "file").isString());
          // The field left may be null but not absent, so a reader of the events can count on
          // finding it.
          ASSERT_TRUE(has(e, "left") && (at(e, "left").isNumber() || at(e, "left").isNull()));
          const std::string& file = at(e, "file").string();
          double bytes = at(e, "bytes").number();
          // Progress with an empty file name belongs to no file and is left out of the count kept
          // for each.
          if (!file.empty()) {
            // The count may stand still but not drop: 1024, 1024, 2048 passes, while 2048 followed
            // by 1024 fails.
            EXPECT_GE(bytes, lastBytes[file]) << file << " went back";
            lastBytes[file] = bytes;
            finalBytes[file] = bytes;
          }
        } else if (kind == "feedback") {
          EXPECT_TRUE(has(e, "text") && at(e, "text").isString());
        } else if (kind == "file") {
          ASSERT_TRUE(has(e, "index") && at(e, "index").isNumber());
          ASSERT_TRUE(has(e, "file") && at(e, "file").isString());
          ASSERT_TRUE(has(e, "outcome") && at(e, "outcome").isString());
          ASSERT_TRUE(has(e, "seen") && at(e, "seen").isBool());
          for (const char* field : {"bytes", "size"}) {
            ASSERT_TRUE(has(e, field) && (at(e, field).isNumber() || at(e, field).isNull())) << field;
          }
          ASSERT_TRUE(has(e, "saved_as") && (at(e, "saved_as").isString() || at(e, "saved_as").isNull()));
        } else {
          // Whatever is not progress, feedback or file has to be end, so an event of an unknown
          // kind fails here.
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
      // One file event per file of the batch, in its order, each complete;
      // the receiver's name the file it kept.
      std::vector<Json> files = eventsOf(p->out(), "file");
      // The sizes must agree before the loop, which uses one index for both lists.
      ASSERT_EQ(files.size(), batch.files.size());
      for (std::size_t i = 0; i < files.size(); ++i) {
        std::string name = singleFile(protocol) && p == &receiver ? "got.bin" : batch.files[i].first;
        EXPECT_EQ(at(files[i], "file").string(), name);
        EXPECT_EQ(at(files[i], "outcome").string(), "complete") << name;
        EXPECT_EQ(at(files[i], "bytes").number(), static_cast<double>(batch.files[i].second.size())) << name;
        // Both ends count the files from 1: the sender's list, the order received.
        EXPECT_EQ(at(files[i], "index").number(), static_cast<double>(i + 1)) << name;
        // A sender stores nothing, so its saved_as is null; the receiver must give the name it
        // wrote under, which is got.bin for the XModem family.
        if (p == &sender) {
          EXPECT_TRUE(at(files[i], "saved_as").isNull());
        } else {
          EXPECT_EQ(at(files[i], "saved_as").string(), name);
        }
      }
      // The search runs backwards to find the last progress event, which must belong to the last
      // file of the batch and show all of its bytes.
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
    // One protocol that ran is enough. The skip below is reached only when the loop has passed
    // over every protocol.
    return;
  }
  GTEST_SKIP() << "no protocol is in this build yet";
}

// Ctrl-C while a file comes in: the part stays beside a file of the same
// name, never in its place, even with --overwrite.
class CliInterrupt : public ::testing::TestWithParam<const char*> {};

TEST_P(CliInterrupt, CtrlCKeepsThePartBesideTheFileAndExits130) {
  std::string protocol = GetParam();
  constexpr std::size_t kSize = 100000;  // about a minute at 19200 baud
  LineSimOptions paced;
  // At ten bits to a byte, 19200 baud carries 1920 bytes a second, so 100000 bytes take about 52
  // seconds. Without the pacing the transfer could be over before the signal arrives, and there
  // would be no part to look at.
  paced.baud = 19200;
  LineSim line(paced);
  TempDir dir("quillon-cli");
  fs::path sendDir = dir.subdir("send");
  fs::path recvDir = dir.subdir("recv");
  Bytes bytes = fileBytes(kSize, 9);
  writeFile(sendDir / "big.bin", bytes);
  // The old file differs from the new one in size and seed, so that replacing it or writing into
  // it would show.
  Bytes old = fileBytes(77, 10);
  writeFile(recvDir / "big.bin", old);
  auto recvArgs = receiveArgs(line.portB(), protocol, recvDir, "big.bin");
  // The receiver needs --json because waitForBytes reads the progress from its output.
  recvArgs.insert(recvArgs.end(), {"--json", "--overwrite"});
  Process receiver(dir.path(), recvArgs);
  Process sender(dir.path(), {"send", "--port", line.portA(), "-p", protocol, (sendDir / "big.bin").string()});

  // Waiting for 2048 reported bytes makes sure the signal falls inside the file, when there is
  // already something to keep.
  bool moving = waitForBytes(receiver, 2048, 30s);
  // A protocol the build lacks never gets data moving, so availability is asked only after the
  // wait has failed.
  if (!moving && (notAvailable(receiver) || notAvailable(sender))) GTEST_SKIP() << protocol << " is not in this build";
  ASSERT_TRUE(moving) << receiver.err() << sender.err();
  receiver.signal(SIGINT);
  auto status = receiver.wait(5s);
  ASSERT_TRUE(status.has_value()) << "Ctrl-C did not stop the receiver";
  // 130 is the shell's convention for a program stopped by a signal: 128 plus 2, the number of
  // SIGINT.
  EXPECT_EQ(*status, 130);
  EXPECT_NE(receiver.err().find("stopped by Ctrl-C"), std::string::npos) << receiver.err();
  auto all = events(receiver.out());
  ASSERT_FALSE(all.empty());
  // The run as a whole is interrupted, while the file event below calls its one file failed and
  // names the part as what was saved.
  EXPECT_EQ(at(all.back(), "result").string(), "interrupted");
  std::vector<Json> files = eventsOf(receiver.out(), "file");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(at(files[0], "outcome").string(), "failed");
  EXPECT_EQ(at(files[0], "saved_as").string(), "big.bin.part");

  // The file that was there is as it was; the part received so far is the
  // start of the file; nothing else is left in the folder.
  EXPECT_TRUE(bytesEqual(old, readFile(recvDir / "big.bin")));
  Bytes part = readFile(recvDir / "big.bin.part");
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), kSize);
  // The part must be an exact beginning of the file. If 2048 bytes were kept, they are compared
  // with the first 2048 sent, so a gap or padding at the end would fail.
  EXPECT_TRUE(bytesEqual(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(part.size())), part));
  // folderNames sorts, so the expected list can be written in a fixed order.
  EXPECT_EQ(folderNames(recvDir), (std::vector<std::string>{"big.bin", "big.bin.part"}));

  // The sender ends too: told by the receiver, or by its own Ctrl-C.
  sender.signal(SIGINT);
  auto sent = sender.wait(5s);
  ASSERT_TRUE(sent.has_value());
  // Which of the two comes first depends on timing, so both statuses are right: 130 for its own
  // Ctrl-C, 1 for a transfer the other end broke off.
  EXPECT_TRUE(*sent == 130 || *sent == 1) << *sent;
}

INSTANTIATE_TEST_SUITE_P(Protocols, CliInterrupt, ::testing::ValuesIn(kAllProtocols), protocolTestName);

TEST(CliTerm, CarriesBytesBothWays) {
  LineSim line;
  TempDir dir("quillon-cli");
  // The test holds the far end itself. O_NOCTTY keeps the device from becoming the test's
  // controlling terminal, and O_NONBLOCK keeps a read from hanging when nothing is there.
  int far = open(line.pathB().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far, 0);
  // The last argument is what term gets on its standard input: ping, and then the end of input.
  Process term(dir.path(), {"term", "--port", line.portA()}, std::string("ping"));
  std::string seen;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (seen.find("ping") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{far, POLLIN, 0};
    // The bytes may come in pieces, such as pi and then ng, so they are gathered until the word is
    // whole or five seconds have passed. The short poll lets the loop look at the clock.
    if (poll(&p, 1, 50) > 0) {
      char buffer[64];
      ssize_t n = read(far, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(seen, "ping");
  // The answer goes out only after ping has arrived, when term may already be at the end of its
  // input, so it must go on reading the line after that.
  ASSERT_EQ(write(far, "pong", 4), 4);
  // With its input at an end, term leaves once the line is quiet.
  EXPECT_EQ(term.wait(10s), 0) << term.err();
  // Only the far end's bytes may appear: an echo of ping would fail this.
  EXPECT_EQ(term.out(), "pong");
  close(far);
}

}  // namespace
}  // namespace quillon::test
