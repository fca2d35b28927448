// quillon around its transfers: names that are taken in the receiving
// folder, files the receiver skips, the cancel the far end hears when the
// tool is stopped, the reasons it gives up front, and its defaults.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "cli_support.h"
#include "pty_pair.h"
#include "quillon_test/kermit_script.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An empty part counts as contained in any text, so a case with nothing particular to look for
// passes this check.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- A name that is taken -------------------------------------------------

class CliCollision : public ::testing::TestWithParam<const char*> {};

// Two files already lie in the receiving folder before each run: one under the name the transfer
// will use, one under the first numbered name. What the folder holds afterwards shows which rule
// the receiver followed.
TEST_P(CliCollision, AFileOfTheSameNameIsReplacedOnlyWhenAsked) {
  std::string protocol = GetParam();
  // The first file of the batch meets a file of its name and the first
  // numbered name; the others come in as they are.
  std::string taken = singleFile(protocol) ? "got.bin" : "a.bin";
  std::string stem = singleFile(protocol) ? "got" : "a";
  // Sizes and seeds differ between the two old files, so the comparison at the end can tell which
  // of them survived under which name.
  const Bytes old = fileBytes(50, 20);
  const Bytes older = fileBytes(60, 21);
  // A case can only say which content it expects, not hold the bytes: the new ones come from
  // makeBatch, which runs afresh in each round of the loop.
  enum Content { kOld, kOlder, kNew };
  struct Case {
    const char* what;
    std::vector<std::string> options;
    int status;
    std::string said;
    std::map<std::string, Content> taken;  // what the names of the taken file hold afterwards
  };
  // With a.bin and a.1.bin taken, the default has to pass over both and arrive at a.2.bin.
  // Replacing touches the taken name alone, so a.1.bin keeps its old content in every case.
  const Case cases[] = {
      {"by default, under the next free name",
       {},
       0,
       taken + " exists in ",
       {{taken, kOld}, {stem + ".1.bin", kOlder}, {stem + ".2.bin", kNew}}},
      {"--overwrite replaces it", {"--overwrite"}, 0, "", {{taken, kNew}, {stem + ".1.bin", kOlder}}},
      {"-y replaces it", {"-y"}, 0, "", {{taken, kNew}, {stem + ".1.bin", kOlder}}},
      {"--protect refuses it", {"--protect"}, 1, "the received file is not kept (--protect)",
       {{taken, kOld}, {stem + ".1.bin", kOlder}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineSim line;
    TempDir dir("quillon-cli");
    fs::path sendDir = dir.subdir("send");
    fs::path recvDir = dir.subdir("recv");
    Batch batch = makeBatch(sendDir, protocol);
    writeFile(recvDir / taken, old);
    writeFile(recvDir / (stem + ".1.bin"), older);
    // For a single-file protocol the name given here must equal the one in taken, or the transfer
    // would not meet the old file at all.
    auto args = receiveArgs(line.portB(), protocol, recvDir, "got.bin");
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The receiver is started first, so that it is the one waiting when the sender begins.
    Process receiver(dir.path(), args);
    Process sender(dir.path(), sendArgs(line.portA(), protocol, sendDir, batch));
    auto sent = sender.wait(60s);
    auto received = receiver.wait(60s);
    // This comes before the status checks, so that a protocol left out of the build skips the test
    // instead of failing it.
    if (notAvailable(sender) || notAvailable(receiver)) GTEST_SKIP() << protocol << " is not in this build";
    // The sender ends with 0 in each case, even under --protect: the refusal shows only in the
    // receiver's status. A wait that timed out gives an empty optional, which never equals a
    // number, so it fails here too.
    ASSERT_EQ(sent, 0) << sender.err();
    ASSERT_EQ(received, c.status) << receiver.err();
    EXPECT_TRUE(contains(receiver.err(), c.said)) << receiver.err();

    // The map sorts by name, so the list built from it is sorted as well. The comparison with
    // folderNames depends on that, since vectors are equal only in the same order.
    std::map<std::string, Bytes> want;
    for (const auto& [name, content] : c.taken) {
      want[name] = content == kOld ? old : content == kOlder ? older : batch.files.front().second;
    }
    // Index 0 is the file that met the taken name and is settled above. The later ones are
    // expected whole in every case, so --protect must not end the batch early; with a batch of one
    // the loop does nothing.
    for (std::size_t i = 1; i < batch.files.size(); ++i) want[batch.files[i].first] = batch.files[i].second;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : want) {
      names.push_back(name);
      EXPECT_TRUE(bytesEqual(bytes, readFile(recvDir / name))) << name;
    }
    // Nothing else, not even the folder the library wrote into.
    EXPECT_EQ(folderNames(recvDir), names);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, CliCollision, ::testing::ValuesIn(kAllProtocols), protocolTestName);

// --- Files the receiver skips -----------------------------------------------

TEST(CliSkipped, EachFileSaysWhetherTheReceiverTookItAndASkipEndsWithThree) {
  if (!findProgram("rz")) GTEST_SKIP() << "lrzsz is not installed";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> files;
    std::vector<std::string> existing;  // at the far end, which rz keeps
  };
  // The middle file has 10 bytes between two larger ones, so a skip is tried next to files that
  // take longer to pass.
  const std::vector<std::pair<std::string, std::size_t>> three{{"a.bin", 3000}, {"b.txt", 10}, {"c.bin", 200000}};
  // Files this small pass between two looks of the tool.
  const std::vector<std::pair<std::string, std::size_t>> tiny{
      {"t1", 1}, {"t2", 2}, {"t3", 3}, {"t4", 4}, {"t5", 5}};
  const Case cases[] = {
      {"the middle one", three, {"b.txt"}},
      {"the first and the last", three, {"a.bin", "c.bin"}},
      {"one of five tiny files", tiny, {"t3"}},
      {"every one", {{"a.bin", 3000}, {"b.txt", 10}}, {"a.bin", "b.txt"}},
      {"none", three, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineSim line;
    TempDir dir("quillon-cli");
    fs::path sendDir = dir.subdir("send");
    fs::path farDir = dir.subdir("far");
    std::vector<std::string> args{"send", "--json", "--port", line.portA()};
    std::map<std::string, Bytes> sent;
    // Each file gets a seed of its own, 30 to 34 at most, and the old content uses 99, so files
    // swapped with one another or with an old one would not compare equal.
    std::uint64_t seed = 30;
    for (const auto& [name, size] : c.files) {
      sent[name] = fileBytes(size, seed++);
      writeFile(sendDir / name, sent[name]);
      args.push_back((sendDir / name).string());
    }
    const Bytes old = fileBytes(40, 99);
    for (const auto& name : c.existing) writeFile(farDir / name, old);
    // Here rz runs without -y, the option that would let it overwrite, so each name in existing is
    // skipped. No protocol is named for quillon either, which leaves it at its default.
    PeerProcess rz(lrzsz::peer({"rz", "-b"}, line.pathB(), farDir, dir / "rz.log"));
    Process sender(dir.path(), args);
    auto status = sender.wait(60s);
    // Lets rz finish with its files before they are read below. How it ended is not checked.
    rz.wait(10s);
    ASSERT_TRUE(status.has_value());
    // One skipped file is enough for status 3, and so is a batch in which every file was skipped.
    EXPECT_EQ(*status, c.existing.empty() ? 0 : 3) << sender.err();

    auto skippedHere = [&](const std::string& name) {
      return std::find(c.existing.begin(), c.existing.end(), name) != c.existing.end();
    };
    std::vector<Json> files = eventsOf(sender.out(), "file");
    // This has to stop the test on a mismatch, because the loop uses the same index for the events
    // and for the files of the case.
    ASSERT_EQ(files.size(), c.files.size()) << sender.out();
    std::string skippedNames;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string& name = c.files[i].first;
      EXPECT_EQ(at(files[i], "file").string(), name);
      EXPECT_EQ(at(files[i], "outcome").string(), skippedHere(name) ? "skipped" : "complete") << name;
      // Builds the list in sending order: with a.bin and c.bin skipped it becomes "a.bin, c.bin",
      // the text looked for on stderr after the loop.
      if (skippedHere(name)) skippedNames += (skippedNames.empty() ? "" : ", ") + name;
      // The far end has what it kept, and the rest as sent.
      EXPECT_TRUE(bytesEqual(skippedHere(name) ? old : sent[name], readFile(farDir / name))) << name;
    }
    std::vector<Json> end = eventsOf(sender.out(), "end");
    // Exactly one end event is required, and the next line reads it by index.
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(at(end[0], "result").string(), c.existing.empty() ? "complete" : "skipped");
    if (!c.existing.empty()) {
      EXPECT_TRUE(contains(sender.err(), "the receiver skipped " + skippedNames)) << sender.err();
    }
  }
}

// --- The far end hears the stop -----------------------------------------

enum class FarEnd { rz, sz, rx, rb, kermitReceives, kermitSends };

// The peer also fixes the direction: quillon sends unless the far end is one of the two that send.
struct CancelCase {
  const char* what;
  const char* protocol;
  FarEnd peer;
  int signal;
  std::uint64_t baud;  // of the line; 0 unlimited
};

bool quillonSends(FarEnd peer) { return peer != FarEnd::sz && peer != FarEnd::kermitSends; }

// Starts the far end for the case on the line's B side, in farDir (which
// holds big.bin for a sending peer).
std::unique_ptr<PeerProcess> startFarEnd(const CancelCase& c, const LineSim& line, const TempDir& dir,
                                         const fs::path& farDir) {
  fs::path log = dir / "peer.log";
  switch (c.peer) {
    case FarEnd::rz: return std::make_unique<PeerProcess>(lrzsz::peer({"rz", "-b", "-y", "-D"}, line.pathB(), farDir, log));
    case FarEnd::sz: return std::make_unique<PeerProcess>(lrzsz::peer({"sz", "-b", "big.bin"}, line.pathB(), farDir, log));
    case FarEnd::rx: return std::make_unique<PeerProcess>(lrzsz::peer({"rx", "-b", "big.bin"}, line.pathB(), farDir, log));
    case FarEnd::rb: return std::make_unique<PeerProcess>(lrzsz::peer({"rb", "-b", "-y"}, line.pathB(), farDir, log));
    case FarEnd::kermitReceives:
    case FarEnd::kermitSends: {
      KermitScript script;
      script.line = line.pathB();
      // The script is given the line's own rate. Both Kermit cases set one, so the 0 that means
      // unlimited does not get here from the table.
      script.speed = static_cast<std::uint32_t>(c.baud);
      if (c.peer == FarEnd::kermitSends) {
        script.action = KermitScript::Action::Send;
        script.sendNames = {"big.bin"};
      }
      auto file = writeKermitScript(dir / "peer.ksc", script);
      return std::make_unique<PeerProcess>(kermitPeer(file, farDir, log));
    }
  }
  // The switch returns for each enumerator, so only a value outside the enum would come this far.
  return nullptr;
}

// Both Kermit roles share one program and fall to the default.
const char* peerProgram(FarEnd peer) {
  switch (peer) {
    case FarEnd::rz: return "rz";
    case FarEnd::sz: return "sz";
    case FarEnd::rx: return "rx";
    case FarEnd::rb: return "rb";
    default: return "kermit";
  }
}

// quillon on the A side, stopped by c.signal once data moves; the far end
// and quillon's output.
void stopWhileMoving(const CancelCase& c, bool (*farEndDone)(PeerProcess&, Process&)) {
  // The skip returns from this helper only, so a caller must not do anything after it that relies
  // on the transfer having run.
  if (!findProgram(peerProgram(c.peer))) GTEST_SKIP() << peerProgram(c.peer) << " is not installed";
  LineSimOptions options;
  options.baud = c.baud;
  LineSim line(options);
  TempDir dir("quillon-cli");
  fs::path ourDir = dir.subdir("ours");
  fs::path farDir = dir.subdir("far");
  std::vector<std::string> args;
  // The signal must fall inside the transfer. At 19200 baud and ten bits a byte, 100000 bytes take
  // about 52 seconds, and 2048 of them have passed after about one.
  double enough = 2048;
  if (quillonSends(c.peer)) {
    fs::path big = ourDir / "big.bin";
    if (c.baud == 0) {
      // A streaming sender on an unlimited line: a file that lasts, of holes.
      Bytes none;
      // The empty file has to exist first, since truncate changes the length of a file but does
      // not create one.
      writeFile(big, none);
      ASSERT_EQ(truncate(big.c_str(), 1500000000), 0);
      // A mebibyte shows that the stream is running, yet is less than a thousandth of the
      // 1500000000 bytes, so plenty is left when the signal comes.
      enough = 1 << 20;
    } else {
      writeFile(big, fileBytes(100000, 7));
    }
    args = {"send", "--json", "--port", line.portA(), "-p", c.protocol, big.string()};
  } else {
    // The far end runs in farDir and sends big.bin from there, while quillon receives into a
    // separate folder, so the two copies can not collide.
    writeFile(farDir / "big.bin", fileBytes(100000, 7));
    args = {"receive", "--json", "--port", line.portA(), "-p", c.protocol, "--dir", ourDir.string()};
  }
  // Who waits starts first: the far receiver, or quillon receiving.
  std::unique_ptr<PeerProcess> peer;
  // Both processes are declared after the line and the folder, so they are destroyed before the
  // things they use.
  std::unique_ptr<Process> ours;
  if (quillonSends(c.peer)) {
    peer = startFarEnd(c, line, dir, farDir);
    std::this_thread::sleep_for(300ms);
    ours = std::make_unique<Process>(dir.path(), args);
  } else {
    ours = std::make_unique<Process>(dir.path(), args);
    std::this_thread::sleep_for(300ms);
    peer = startFarEnd(c, line, dir, farDir);
  }
  ASSERT_TRUE(waitForBytes(*ours, enough, 30s)) << ours->err() << peer->logText();
  // A far end that had already ended would satisfy the wait below without having heard any cancel.
  ASSERT_TRUE(peer->running());
  ours->signal(c.signal);
  // Asked before quillon's own end is waited for, so that the caller's time limit runs from the
  // signal.
  EXPECT_TRUE(farEndDone(*peer, *ours)) << peer->logText();
  auto status = ours->wait(5s);
  ASSERT_TRUE(status.has_value());
  // SIGKILL can not be caught, so quillon has no chance to choose a status or print a message.
  if (c.signal != SIGKILL) {
    // The shell's convention for a death by signal: SIGINT, which is 2, gives 130, and SIGTERM,
    // 15, gives 143.
    EXPECT_EQ(*status, 128 + c.signal) << ours->err();
    EXPECT_TRUE(contains(ours->err(), "the far end was told to stop")) << ours->err();
  }
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of CancelCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.what; }

class CliCancel : public ::testing::TestWithParam<CancelCase> {};

// The lambda captures nothing, which lets it convert to the plain function pointer the helper
// takes.
TEST_P(CliCancel, TheFarEndStopsWithinTwoSeconds) {
  stopWhileMoving(GetParam(), [](PeerProcess& peer, Process&) { return peer.wait(2s).has_value(); });
}

// The what texts become test names, so they may hold only letters, digits and underscores. The
// unlimited line selects the huge file of holes in the helper, the others the 100000-byte one.
const CancelCase kCancelCases[] = {
    {"rz_hears_a_zmodem_senders_ctrl_c", "zmodem", FarEnd::rz, SIGINT, 0},
    {"sz_hears_a_zmodem_receivers_sigterm", "zmodem", FarEnd::sz, SIGTERM, 19200},
    {"rx_hears_an_xmodem_senders_sighup", "xmodem", FarEnd::rx, SIGHUP, 19200},
    {"rb_hears_a_ymodem_senders_ctrl_c", "ymodem", FarEnd::rb, SIGINT, 57600},
    {"ckermit_receiving_hears_a_kermit_senders_ctrl_c", "kermit", FarEnd::kermitReceives, SIGINT, 19200},
    {"ckermit_sending_hears_a_kermit_receivers_sigterm", "kermit", FarEnd::kermitSends, SIGTERM, 19200},
};

INSTANTIATE_TEST_SUITE_P(Peers, CliCancel, ::testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return std::string(info.param.what); });

// Without the cancel the far end waits out its own time-outs: what the test
// above sees is the cancel, not the line going quiet.
TEST(CliCancelControl, KilledWithoutAWordTheFarEndWaits) {
  // Same protocol, peer and line as the first cancel case, with only the signal changed. The 3
  // seconds are longer than the 2 allowed there, so a far end that gave up by itself in that time
  // would fail here.
  stopWhileMoving({"killed", "zmodem", FarEnd::rz, SIGKILL, 0},
                  [](PeerProcess& peer, Process&) { return !peer.wait(3s).has_value(); });
}

// --- The cancel comes when the far end listens ----------------------------

// A receiver that answers each block or packet drops what came in before
// its answer. The test plays one over a pty: an XModem-CRC receiver, or a
// Kermit receiver that asks for 94-character packets, no 8th-bit prefix.
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kAck = 0x06;
constexpr std::size_t kXmodemCrcBlock = 3 + 128 + 2;

// The one-character check of the bytes from LEN to the end of the data.
std::uint8_t kermitCheck(const std::uint8_t* from, const std::uint8_t* to) {
  unsigned sum = 0;
  for (; from != to; ++from) sum += *from;
  return static_cast<std::uint8_t>(((sum + ((sum & 0xC0) >> 6)) & 0x3F) + 32);
}

Bytes kermitPacket(char type, int seq, const std::string& data) {
  Bytes p{0x01, static_cast<std::uint8_t>(data.size() + 3 + 32), static_cast<std::uint8_t>(seq + 32),
          static_cast<std::uint8_t>(type)};
  for (char c : data) p.push_back(static_cast<std::uint8_t>(c));
  p.push_back(kermitCheck(p.data() + 1, p.data() + p.size()));
  p.push_back('\r');
  return p;
}

// The type and number of each packet in bytes whose check is sound.
std::vector<std::pair<char, int>> kermitPackets(const Bytes& bytes) {
  std::vector<std::pair<char, int>> found;
  for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] != 0x01 || bytes[i + 1] < 32 + 3) continue;
    std::size_t checkAt = i + 1 + static_cast<std::size_t>(bytes[i + 1] - 32);
    if (checkAt >= bytes.size()) continue;
    if (bytes[checkAt] == kermitCheck(bytes.data() + i + 1, bytes.data() + checkAt)) {
      found.emplace_back(static_cast<char>(bytes[i + 3]), bytes[i + 2] - 32);
    }
  }
  return found;
}

bool hasCancel(const Bytes& heard, bool kermit) {
  if (!kermit) return std::search_n(heard.begin(), heard.end(), 2, kCan) != heard.end();
  for (const auto& packet : kermitPackets(heard)) {
    if (packet.first == 'E') return true;
  }
  return false;
}

// What the line brings within ms, read until it holds the cancel.
Bytes heardWithin(const PtyPair& pty, bool kermit, int ms) {
  Bytes heard;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!hasCancel(heard, kermit) && std::chrono::steady_clock::now() < end) {
    Bytes more = pty.read(1, 50);
    heard.insert(heard.end(), more.begin(), more.end());
  }
  return heard;
}

class ScriptedReceiver {
 public:
  ScriptedReceiver(const PtyPair& pty, bool kermit) : pty_(pty), kermit_(kermit) {}

  // Answers the blocks or packets until the third of data has come, which
  // it leaves unanswered; false when that does not come.
  bool takeThreeBlocksOfData() {
    if (!kermit_) pty_.write("C", 1);
    for (int data = 0; data < 3;) {
      if (!kermit_) {
        if (pty_.read(kXmodemCrcBlock, 10000).size() != kXmodemCrcBlock) return false;
        if (++data < 3) pty_.write(&kAck, 1);
        continue;
      }
      auto packet = nextKermitPacket();
      if (!packet) return false;
      seq_ = packet->second;
      if (packet->first == 'D' && ++data == 3) break;
      // The Send-Init's answer: 94 characters, 5 s, no pads, CR, '#', no 8th-bit prefix, check 1.
      Bytes answer = kermitPacket('Y', seq_, packet->first == 'S' ? "~% @-#N1" : "");
      // Its end of line a moment later, as a slow line brings it: the sender
      // has its packet at the check and goes on, and the end of line waits.
      pty_.write(answer.data(), answer.size() - 1);
      std::this_thread::sleep_for(20ms);
      pty_.write(&answer.back(), 1);
    }
    return true;
  }

  void answerTheLast() {
    if (kermit_) {
      pty_.write(kermitPacket('Y', seq_, ""));
    } else {
      pty_.write(&kAck, 1);
    }
  }

 private:
  std::optional<std::pair<char, int>> nextKermitPacket() {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto eol = std::find(pending_.begin(), pending_.end(), '\r');
      if (eol != pending_.end()) {
        Bytes packet(pending_.begin(), eol + 1);
        pending_.erase(pending_.begin(), eol + 1);
        auto found = kermitPackets(packet);
        if (!found.empty()) return found.front();
        continue;
      }
      Bytes more = pty_.read(1, 100);
      pending_.insert(pending_.end(), more.begin(), more.end());
    }
    return std::nullopt;
  }

  const PtyPair& pty_;
  bool kermit_;
  Bytes pending_;
  int seq_ = 0;
};

TEST(CliCancelFarEnd, TheCancelComesOnceTheFarEndListens) {
  struct Case {
    const char* what;
    const char* protocol;
    bool answersLate;  // else it never answers the last block
  };
  const Case cases[] = {
      {"an xmodem receiver busy with the last block", "xmodem-crc", true},
      {"an xmodem receiver that never answers", "xmodem-crc", false},
      {"a kermit receiver busy with the last packet", "kermit", true},
      {"a kermit receiver that never answers", "kermit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool kermit = std::string(c.protocol) == "kermit";
    TempDir dir("quillon-cli");
    writeFile(dir / "big.bin", fileBytes(100000, 7));
    PtyPair pty;
    Process ours(dir.path(), {"send", "--port", pty.portName(), "-p", c.protocol, (dir / "big.bin").string()});
    ScriptedReceiver far(pty, kermit);
    ASSERT_TRUE(far.takeThreeBlocksOfData()) << ours.err();
    ours.signal(SIGINT);
    if (c.answersLate) {
      // Busy for a while: what came meanwhile is dropped, then it answers.
      std::this_thread::sleep_for(300ms);
      pty.drain(0);
      far.answerTheLast();
    }
    // The tool waits for an answer a second and the line time at most.
    Bytes heard = heardWithin(pty, kermit, 3000);
    EXPECT_TRUE(hasCancel(heard, kermit)) << heard.size() << " bytes heard";
    auto status = ours.wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + SIGINT) << ours.err();
    EXPECT_TRUE(contains(ours.err(), "the far end was told to stop")) << ours.err();
  }
}

// --- Reasons up front -----------------------------------------------------

// Runs quillon as the user nobody, who may not read root's files or open
// its terminals; false when this test process cannot do that.
bool canRunAsNobody() { return geteuid() == 0 && findProgram("setpriv").has_value(); }

std::vector<std::string> asNobody(std::vector<std::string> args) {
  // These options go in front because the result is the command line of setpriv, which then starts
  // quillon with the rest; the caller must therefore run setpriv as the program. Clearing the
  // groups keeps root's supplementary groups from granting access.
  args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", QUILLON_CLI_PATH});
  return args;
}

TEST(CliReasons, AFileThatCannotBeReadIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    bool nobody;
    std::string file;  // beside ok.bin
    const char* said;
  };
  const Case cases[] = {
      {"missing", false, "missing.bin", "missing.bin: no such file or directory"},
      {"a folder", false, "folder", "folder: it is a folder"},
      {"not readable", true, "secret.bin", "secret.bin: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Moves on to the next case instead of skipping the test, so the cases that need no other user
    // still count.
    if (c.nobody && !canRunAsNobody()) continue;
    TempDir dir("quillon-cli");
    // The user nobody must be able to enter the folder and read ok.bin; otherwise the run could
    // fail for a reason other than the file under test.
    chmod(dir.path().c_str(), 0755);
    writeFile(dir / "ok.bin", fileBytes(100, 1));
    chmod((dir / "ok.bin").c_str(), 0644);
    writeFile(dir / "secret.bin", fileBytes(100, 2));
    chmod((dir / "secret.bin").c_str(), 0600);
    dir.subdir("folder");
    PtyPair pty;
    // Opens the terminal to everyone, so that the port can not be what stops the run as nobody.
    chmod(pty.path().c_str(), 0666);
    // The good file stands before the bad one, so a tool that checked each file only when its turn
    // came would already have sent something.
    std::vector<std::string> args{"send", "--port", pty.portName(), (dir / "ok.bin").string(), (dir / c.file).string()};
    Process p(dir.path(), c.nobody ? asNobody(args) : args, std::nullopt, {},
              c.nobody ? *findProgram("setpriv") : QUILLON_CLI_PATH);
    auto status = p.wait(10s);
    ASSERT_TRUE(status.has_value());
    // Status 2 marks a refusal up front, while a port that can not be opened and a failed transfer
    // end with 1.
    EXPECT_EQ(*status, 2) << p.err();
    EXPECT_TRUE(contains(p.err(), c.said)) << p.err();
    EXPECT_TRUE(contains(p.err(), "nothing was sent")) << p.err();
    EXPECT_TRUE(pty.drain(300).empty()) << "the far end heard something";
  }
}

TEST(CliReasons, APortThatCannotBeOpenedSaysWhy) {
  if (!canRunAsNobody()) GTEST_SKIP() << "needs root to run quillon as another user";
  TempDir dir("quillon-cli");
  chmod(dir.path().c_str(), 0755);
  writeFile(dir / "ok.bin", fileBytes(100, 1));
  chmod((dir / "ok.bin").c_str(), 0644);
  struct Case {
    const char* what;
    mode_t mode;
    bool dialout;  // the device's group is dialout, as a serial device's is
    bool heldExclusively;
    const char* said;
  };
  const Case cases[] = {
      // A pty is no serial device: the hint about the dialout group is no help there.
      {"not the user's", 0620, false, false, "(permission denied for /dev/"},
      {"a serial device outside the user's groups", 0660, true, false, "(permission denied for /dev/"},
      {"held by another program", 0666, false, true, " is in use by another program)"},
  };
  const group* dialout = getgrnam("dialout");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.dialout && dialout == nullptr) continue;
    PtyPair pty;
    chmod(pty.path().c_str(), c.mode);
    if (c.dialout) {
      ASSERT_EQ(chown(pty.path().c_str(), 0, dialout->gr_gid), 0);
    }
    int holder = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    if (c.heldExclusively) {
      ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    }
    Process p(dir.path(), asNobody({"send", "--port", pty.portName(), (dir / "ok.bin").string()}), std::nullopt, {},
              *findProgram("setpriv"));
    auto status = p.wait(10s);
    ioctl(holder, TIOCNXCL);
    close(holder);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << p.err();
    // The library's own text, then the reason.
    EXPECT_TRUE(contains(p.err(), "Can not open port " + pty.portName() + " (")) << p.err();
    EXPECT_TRUE(contains(p.err(), c.said)) << p.err();
    EXPECT_EQ(contains(p.err(), "serial devices belong to the dialout group"), c.dialout) << p.err();
  }
}

TEST(CliReasons, AFullDiskSaysNoSpaceLeftOnDevice) {
  // A small file system of its own, in a mount namespace of its own.
  if (geteuid() != 0 || !findProgram("unshare")) GTEST_SKIP() << "needs root for a mount of its own";
  struct Case {
    const char* protocol;
    const char* said;  // the library's text, before the file's name
  };
  // Kermit's text names the file as it came, the others by its path in the
  // private folder: each is named where the user looks for it.
  const Case cases[] = {{"zmodem", "Can not write to file "}, {"kermit", "Can not write file "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    LineSim line;
    TempDir dir("quillon-cli");
    fs::path recvDir = dir.subdir("recv");
    writeFile(dir / "big.bin", fileBytes(300000, 5));
    Process receiver(dir.path(),
                     {"-m", "sh", "-c", "mount -t tmpfs -o size=65536 quillon-test \"$0\" && exec \"$@\"",
                      recvDir.string(), QUILLON_CLI_PATH, "receive", "--port", line.portB(), "-p", c.protocol, "--dir",
                      recvDir.string()},
                     std::nullopt, {}, *findProgram("unshare"));
    std::this_thread::sleep_for(300ms);
    Process sender(dir.path(), {"send", "--port", line.portA(), "-p", c.protocol, (dir / "big.bin").string()});
    auto received = receiver.wait(60s);
    sender.signal(SIGINT);
    ASSERT_TRUE(received.has_value());
    if (contains(receiver.err(), "mount")) GTEST_SKIP() << "no tmpfs mount here: " << receiver.err();
    EXPECT_EQ(*received, 1) << receiver.err();
    // The library's text, and the reason beside it.
    EXPECT_TRUE(contains(receiver.err(), c.said)) << receiver.err();
    EXPECT_TRUE(contains(receiver.err(), "(no space left on device)")) << receiver.err();
    // The file is named where the user looks for it, and its part, which
    // would only keep the disk full, is gone.
    EXPECT_TRUE(contains(receiver.err(), c.said + (recvDir / "big.bin").string())) << receiver.err();
    EXPECT_TRUE(contains(receiver.err(), (recvDir / "big.bin").string() + " is incomplete: the disk is full"))
        << receiver.err();
    EXPECT_FALSE(contains(receiver.err(), ".quillon-")) << receiver.err();
    EXPECT_TRUE(fs::is_empty(recvDir));
  }
}

// --- Kermit names in upper case --------------------------------------------

TEST(CliKermitNames, AnUpperCaseNameIsStoredInLowerCaseUnlessAsked) {
  if (!findProgram("kermit")) GTEST_SKIP() << "C-Kermit is not installed";
  struct Case {
    const char* what;
    bool converted;  // C-Kermit's default names: upper case
    std::vector<std::string> sent;
    std::vector<std::string> options;
    std::vector<std::string> existing;  // in the receiving folder
    std::vector<std::string> stored;    // what the folder holds afterwards, sorted
  };
  const Case cases[] = {
      {"C-Kermit's converted names", true, {"a.bin", "Mixed.Txt"}, {}, {}, {"a.bin", "mixed.txt"}},
      {"only ASCII letters, and only names without a small one", false,
       {"MiXed.TXT", "\xc3\xa9_\xc3\xbc.TXT", "123"}, {}, {}, {"123", "MiXed.TXT", "\xc3\xa9_\xc3\xbc.txt"}},
      {"--keep-case", true, {"a.bin"}, {"--keep-case"}, {}, {"A.BIN"}},
      {"the collision rules meet the stored name", true, {"a.bin"}, {}, {"a.bin"}, {"a.1.bin", "a.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineSim line;
    TempDir dir("quillon-cli");
    fs::path farDir = dir.subdir("far");
    fs::path recvDir = dir.subdir("recv");
    std::map<std::string, Bytes> sent;
    std::uint64_t seed = 50;
    for (const auto& name : c.sent) writeFile(farDir / name, sent[name] = fileBytes(100, seed++));
    for (const auto& name : c.existing) writeFile(recvDir / name, fileBytes(10, 99));
    std::vector<std::string> args{"receive", "--port", line.portA(), "-p", "kermit", "--dir", recvDir.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Process receiver(dir.path(), args);
    KermitScript script;
    script.line = line.pathB();
    script.action = KermitScript::Action::Send;
    script.sendNames = {"*"};
    if (c.converted) script.extraSettings = {"set file names converted"};
    PeerProcess kermit(kermitPeer(writeKermitScript(dir / "peer.ksc", script), farDir, dir / "peer.log"));
    EXPECT_EQ(kermit.wait(60s), 0) << kermit.logText();
    ASSERT_EQ(receiver.wait(30s), 0) << receiver.err();
    EXPECT_EQ(folderNames(recvDir), c.stored);
  }
}

// --- A file whose end was acknowledged --------------------------------------

// CRC-16/XMODEM of the bytes.
std::uint16_t crc16(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::vector<std::uint8_t> block128(std::uint8_t number, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> block{0x01, number, static_cast<std::uint8_t>(~number)};
  std::vector<std::uint8_t> payload = data;
  payload.resize(128, number == 0 ? 0x00 : 0x1A);
  block.insert(block.end(), payload.begin(), payload.end());
  std::uint16_t crc = crc16(payload.data(), payload.size());
  block.push_back(static_cast<std::uint8_t>(crc >> 8));
  block.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return block;
}

// A YModem-G sender whose EOT was acknowledged and that then falls silent
// (sb's closing block 0 is lost at its exit on a pty): the file arrived
// whole and is kept under its name, however the batch ends after it.
TEST(CliFileEnd, AFileWhoseEndWasAcknowledgedIsCompleteWhateverFollows) {
  TempDir dir("quillon-cli");
  fs::path recvDir = dir.subdir("recv");
  PtyPair pty;
  const std::string name = "my file \xc3\xa9.txt";
  const Bytes content = fileBytes(100, 61);
  Process receiver(dir.path(), {"receive", "--json", "--port", pty.portName(), "-p", "ymodem-g", "--dir",
                                recvDir.string()});
  ASSERT_EQ(pty.read(1, 5000), std::vector<std::uint8_t>{'G'}) << receiver.err();
  std::string header = name + std::string(1, '\0') + std::to_string(content.size());
  pty.write(block128(0, Bytes(header.begin(), header.end())));
  ASSERT_EQ(pty.read(1, 5000), std::vector<std::uint8_t>{'G'}) << "block 0 is answered";
  pty.write(block128(1, content));
  // An EOT counts when it comes alone.
  std::this_thread::sleep_for(100ms);
  std::vector<std::uint8_t> eot{0x04};
  pty.write(eot);
  ASSERT_EQ(pty.read(1, 5000), std::vector<std::uint8_t>{0x15}) << "the first EOT is refused";
  pty.write(eot);
  ASSERT_EQ(pty.read(2, 5000), (std::vector<std::uint8_t>{0x06, 'G'}));
  // Then nothing: the tool stopped, as by Ctrl-C, once the file is done.
  auto completeFile = [&] {
    for (const Json& e : eventsOf(receiver.out(), "file")) {
      if (at(e, "file").string() == name && at(e, "outcome").string() == "complete") return true;
    }
    return false;
  };
  for (int i = 0; i < 250 && !completeFile(); ++i) std::this_thread::sleep_for(20ms);
  receiver.signal(SIGINT);
  EXPECT_EQ(receiver.wait(10s), 130) << receiver.err();
  EXPECT_TRUE(completeFile()) << receiver.out();
  EXPECT_EQ(folderNames(recvDir), std::vector<std::string>{name});
  EXPECT_TRUE(bytesEqual(content, readFile(recvDir / name)));
  EXPECT_TRUE(contains(receiver.err(), "received whole and kept: " + name)) << receiver.err();
}

// The same with sb itself, straight on the line, where its last block 0 is
// often lost: whether the batch ends or not, the file is complete.
TEST(CliFileEnd, TheLastFileOfSbIsCompleteAlsoWhenItsClosingBlockIsLost) {
  if (!findProgram("sb")) GTEST_SKIP() << "lrzsz is not installed";
  LineSim line;
  TempDir dir("quillon-cli");
  fs::path farDir = dir.subdir("far");
  fs::path recvDir = dir.subdir("recv");
  const Bytes content = fileBytes(3000, 62);
  writeFile(farDir / "last.bin", content);
  Process receiver(dir.path(), {"receive", "--json", "--port", line.portA(), "-p", "ymodem-g", "--dir",
                                recvDir.string()});
  PeerOptions options = lrzsz::peer(lrzsz::ymodemSend({"last.bin"}), line.pathB(), farDir, dir / "sb.log");
  options.viaSocketPair = false;
  PeerProcess sb(options);
  sb.wait(30s);
  // Done, or waiting for the block 0 that never comes.
  if (!receiver.wait(3s)) {
    receiver.signal(SIGINT);
    EXPECT_EQ(receiver.wait(10s), 130) << receiver.err();
  }
  EXPECT_EQ(folderNames(recvDir), std::vector<std::string>{"last.bin"}) << receiver.err();
  EXPECT_TRUE(bytesEqual(content, readFile(recvDir / "last.bin")));
  std::vector<Json> files = eventsOf(receiver.out(), "file");
  ASSERT_EQ(files.size(), 1u) << receiver.out();
  EXPECT_EQ(at(files[0], "outcome").string(), "complete");
}

// --- Sends from several folders ---------------------------------------------

TEST(CliSend, FilesFromSeveralFoldersGoThroughLinksThatAreRemoved) {
  LineSim line;
  TempDir dir("quillon-cli");
  fs::path one = dir.subdir("one");
  fs::path two = dir.subdir("two/deeper");
  fs::path recvDir = dir.subdir("recv");
  fs::path temporary = dir.subdir("tmp");
  const Bytes a = fileBytes(3000, 71), b = fileBytes(500, 72);
  writeFile(one / "a.bin", a);
  writeFile(two / "b.bin", b);
  Process receiver(dir.path(), {"receive", "--port", line.portB(), "--dir", recvDir.string()});
  Process sender(dir.path(), {"send", "--json", "--port", line.portA(), (one / "a.bin").string(), (two / "b.bin").string(),
                              (one / "a.bin").string()},
                 std::nullopt, {"TMPDIR=" + temporary.string()});
  ASSERT_EQ(sender.wait(60s), 0) << sender.err();
  ASSERT_EQ(receiver.wait(60s), 0) << receiver.err();
  EXPECT_TRUE(bytesEqual(a, readFile(recvDir / "a.bin")));
  EXPECT_TRUE(bytesEqual(b, readFile(recvDir / "b.bin")));
  // Each entry of the list is reported, the same file twice too.
  std::vector<Json> files = eventsOf(sender.out(), "file");
  ASSERT_EQ(files.size(), 3u) << sender.out();
  for (const Json& f : files) EXPECT_EQ(at(f, "outcome").string(), "complete") << at(f, "file").string();
  // The links went with the run; what they led to stays.
  EXPECT_TRUE(fs::is_empty(temporary));
  EXPECT_TRUE(bytesEqual(a, readFile(one / "a.bin")));
}

// --- Names in JSON ----------------------------------------------------------

TEST(CliJson, NamesAreUtf8AndBytesThatAreNotComeBeside) {
  LineSim line;
  TempDir dir("quillon-cli");
  fs::path sendDir = dir.subdir("send");
  fs::path recvDir = dir.subdir("recv");
  const std::string good = "caf\xc3\xa9.bin", bad = "bad\xff.bin";
  writeFile(sendDir / good, fileBytes(100, 81));
  writeFile(sendDir / bad, fileBytes(100, 82));
  Process receiver(dir.path(), {"receive", "--json", "--port", line.portB(), "--dir", recvDir.string()});
  Process sender(dir.path(), {"send", "--json", "--port", line.portA(), (sendDir / good).string(),
                              (sendDir / bad).string()});
  ASSERT_EQ(sender.wait(60s), 0) << sender.err();
  ASSERT_EQ(receiver.wait(60s), 0) << receiver.err();
  for (const Process* p : {&sender, &receiver}) {
    std::map<std::string, Json> files;
    for (const Json& e : eventsOf(p->out(), "file")) files.emplace(at(e, "file").string(), e);
    ASSERT_EQ(files.size(), 2u) << p->out();
    // The name as it is, where it is UTF-8.
    ASSERT_EQ(files.count(good), 1u) << p->out();
    EXPECT_FALSE(has(files.at(good), "file_bytes"));
    // Otherwise U+FFFD for the byte, and the bytes in hex beside it.
    const std::string shown = "bad\xef\xbf\xbd.bin";
    ASSERT_EQ(files.count(shown), 1u) << p->out();
    ASSERT_TRUE(has(files.at(shown), "file_bytes")) << p->out();
    EXPECT_EQ(at(files.at(shown), "file_bytes").string(), "626164ff2e62696e");
    if (p == &receiver) {
      EXPECT_EQ(at(files.at(shown), "saved_as_bytes").string(), "626164ff2e62696e");
    }
  }
  EXPECT_TRUE(fs::exists(recvDir / bad));
}

// Received files keep the dates their sender gave them, and are still
// reported in the order they came: here the later a file is sent, the older
// its date.
TEST(CliReceive, FilesKeepTheirDatesAndAreReportedInTheOrderTheyCame) {
  LineSim line;
  TempDir dir("quillon-cli");
  fs::path sendDir = dir.subdir("send");
  fs::path recvDir = dir.subdir("recv");
  const std::vector<std::pair<std::string, std::int64_t>> files = {
      {"first.bin", 1300000000}, {"second.bin", 1200000000}, {"third.bin", 1100000000}};
  std::vector<std::string> args{"send", "--port", line.portA()};
  for (const auto& [name, date] : files) {
    writeFile(sendDir / name, fileBytes(2000, static_cast<std::uint64_t>(date % 97)));
    fs::last_write_time(sendDir / name,
                        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{date}}));
    args.push_back((sendDir / name).string());
  }
  Process receiver(dir.path(), {"receive", "--json", "--port", line.portB(), "--dir", recvDir.string()});
  Process sender(dir.path(), args);
  ASSERT_EQ(sender.wait(60s), 0) << sender.err();
  ASSERT_EQ(receiver.wait(60s), 0) << receiver.err();
  std::vector<Json> reported = eventsOf(receiver.out(), "file");
  ASSERT_EQ(reported.size(), files.size()) << receiver.out();
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(at(reported[i], "file").string(), files[i].first);
    struct stat st {};
    ASSERT_EQ(::stat((recvDir / files[i].first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, files[i].second) << files[i].first;
  }
}

// --- Defaults -----------------------------------------------------------

TEST(CliDefaults, ZmodemIntoTheCurrentFolderAndVerboseOnStderr) {
  LineSim line;
  TempDir dir("quillon-cli");
  fs::path sendDir = dir.subdir("send");
  fs::path recvDir = dir.subdir("recv");
  Batch batch = makeBatch(sendDir, "zmodem");
  // No --dir and no protocol are given. The last argument makes recvDir the working folder, which
  // is where the files must then appear.
  Process receiver(dir.path(), {"receive", "--port", line.portB(), "-v"}, std::nullopt, {}, QUILLON_CLI_PATH, recvDir);
  // The long spelling here and -v on the receiver cover both forms of the option.
  std::vector<std::string> args{"send", "--verbose", "--port", line.portA()};
  for (const auto& f : batch.files) args.push_back((sendDir / f.first).string());
  Process sender(dir.path(), args);
  ASSERT_EQ(sender.wait(60s), 0) << sender.err();
  ASSERT_EQ(receiver.wait(60s), 0) << receiver.err();
  for (const auto& [name, bytes] : batch.files) {
    EXPECT_TRUE(bytesEqual(bytes, readFile(recvDir / name))) << name;
    // Each file's result, on stderr only.
    EXPECT_TRUE(contains(sender.err(), "send: " + name + ": complete")) << sender.err();
    EXPECT_TRUE(contains(receiver.err(), "receive: " + name + ": complete")) << receiver.err();
  }
  // Without --json stdout must stay empty, even though both ends are verbose.
  EXPECT_EQ(sender.out(), "");
  EXPECT_EQ(receiver.out(), "");
}

TEST(CliDemo, TheFolderItNamesIsThereOrSaidToBeRemoved) {
  TempDir dir("quillon-cli");
  // One file of 300 bytes on an unlimited line with a single protocol keeps both demo runs short.
  const std::vector<std::string> small{"demo", "--baud", "0", "--files", "1", "--size", "300", "--protocols", "zmodem"};
  Result temporary = run(dir.path(), small);
  ASSERT_EQ(temporary.status, 0) << temporary.out << temporary.err;
  auto at = temporary.out.find("; files in ");
  ASSERT_NE(at, std::string::npos) << temporary.out;
  std::string rest = temporary.out.substr(at + std::strlen("; files in "));
  // Takes the path up to the first space, so "/tmp/x (removed at the end" gives "/tmp/x". A
  // temporary path that itself held a space would be cut short.
  std::string folder = rest.substr(0, rest.find(' '));
  EXPECT_TRUE(contains(rest, "(removed at the end; --keep DIR keeps them)")) << rest;
  EXPECT_FALSE(fs::exists(folder)) << folder;

  fs::path keep = dir / "kept";
  std::vector<std::string> kept = small;
  kept.insert(kept.end(), {"--keep", keep.string()});
  Result r = run(dir.path(), kept);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The line break directly after the path shows that the remark about removal is absent when the
  // folder is kept.
  EXPECT_TRUE(contains(r.out, "; files in " + keep.string() + "\n")) << r.out;
  EXPECT_TRUE(fs::is_directory(keep / "send")) << r.out;
  // The receiving folder carries the protocol's name, so this follows the --protocols value given
  // above.
  EXPECT_TRUE(fs::is_directory(keep / "recv-zmodem")) << r.out;
}

}  // namespace
}  // namespace quillon::test
