// The ZModem sender against a scripted receiver on a pty pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "engine/zmodem_peer.h"
#include "platform/thread.h"
#include "support/library.h"

namespace quillon {
namespace {

using namespace test::zpeer;
namespace fs = std::filesystem;

// The buffer size goes low byte first into the first two header bytes and the flags into the last:
// 2048 is 0x0800, so the header carries 00 08 00 and then the flags. A size of 0 tells the sender
// that it may stream without stopping for acknowledgements.
Bytes zrinit(std::uint16_t buffer, std::uint8_t flags) {
  return hexHeader(ZRINIT, {static_cast<std::uint8_t>(buffer), static_cast<std::uint8_t>(buffer >> 8), 0, flags});
}

// Appending the end character to the length gives strings such as "1024i". In ZModem 'i' means
// more data follows in the same frame, 'h' ends the frame without asking for an answer, and 'k'
// (ZCRCW) ends it and makes the sender wait for a ZACK.
std::string describe(const Subpacket& s) { return std::to_string(s.data.size()) + s.end; }

class ZmodemSend : public ::testing::Test {
 protected:
  // openChannel returns an empty string on success; otherwise its text appears in the failure, and
  // the fatal assertion keeps the test body from running.
  void SetUp() override { ASSERT_EQ(test::openChannel(0, pty_.portName()), ""); }
  // Several tests leave a transfer running on purpose, so it is stopped before its port is closed.
  // The time scale outlives the fixture and must go back to 1, or the next test's real-time limits
  // would be measured against a faster engine clock.
  void TearDown() override {
    XferStop(0);
    ClosePort(0);
    platform::setTimeScale(1);
  }

  void start(const std::vector<std::string>& names) {
    XferSetParam(0, XferUpload, XferProtocolZmodem);
    XferSetWorkDir(0, dir_.path().c_str());
    XferClearAllFiles(0);
    for (const auto& n : names) XferAddFile(0, n.c_str());
    ASSERT_EQ(XferStart(0), 1) << test::feedback(0);
  }
  // The invitation, answered with the receiver's capabilities.
  void openBatch(std::uint16_t buffer, std::uint8_t flags = 0x03) {
    auto h = in_.expect(ZRQINIT);
    ASSERT_TRUE(h);
    EXPECT_EQ(in_.skipped(), (Bytes{'r', 'z', 0x0D}));
    pty_.write(zrinit(buffer, flags));
  }
  // The offer of the next file; its information subpacket.
  Bytes takeOffer() {
    auto h = in_.expect(ZFILE);
    if (!h) return {};
    EXPECT_TRUE(h->binary);
    EXPECT_EQ(h->bytes[3], 1) << "ZCBIN";
    auto info = in_.subpacket();
    if (!info) return {};
    EXPECT_EQ(info->end, 'k');
    return info->data;
  }
  // Streams from ZDATA to ZEOF, acknowledging ZCRCW; the events seen and the
  // data placed at the positions the headers give.
  std::vector<std::string> takeData(Bytes& file) {
    std::vector<std::string> events;
    for (;;) {
      auto h = in_.header();
      if (!h) {
        ADD_FAILURE() << "no header after " << events.size() << " events";
        return events;
      }
      events.push_back((h->type == ZDATA ? "ZDATA " : h->type == ZEOF ? "ZEOF " : "type " + std::to_string(h->type) + " ") +
                       std::to_string(h->pos()));
      if (h->type == ZEOF) return events;
      if (h->type != ZDATA) return events;
      std::uint32_t pos = h->pos();
      for (;;) {
        auto s = in_.subpacket();
        if (!s) return events;
        events.push_back(describe(*s));
        if (file.size() < pos + s->data.size()) file.resize(pos + s->data.size());
        std::copy(s->data.begin(), s->data.end(), file.begin() + pos);
        pos += static_cast<std::uint32_t>(s->data.size());
        if (s->end == 'k') pty_.write(hexHeader(ZACK, pos));
        if (s->end == 'k' || s->end == 'h') break;
      }
    }
  }
  void closeBatch() {
    ASSERT_TRUE(in_.expect(ZFIN));
    pty_.write(hexHeader(ZFIN, 0u));
    waitForEnd();
    EXPECT_EQ(in_.rest(), (Bytes{'O', 'O'}));
    EXPECT_EQ(GetXferStatus(0), XferStatusComplete) << test::feedback(0);
  }
  // Until the worker has ended (the file closed, the last bytes sent).
  void waitForEnd(int ms = 10000) { EXPECT_TRUE(test::transferEnded(0, std::chrono::milliseconds(ms))); }

  // The reader is built from the pty, and members are initialised in the order of declaration, so
  // the pty has to stay first.
  test::PtyPair pty_;
  Reader in_{pty_};
  Folder dir_;
};

struct StreamCase {
  const char* name;
  std::uint16_t buffer;
  std::size_t size;
  std::vector<std::string> events;
};

TEST_F(ZmodemSend, SubpacketEndsFollowTheReceiverBuffer) {
  const StreamCase cases[] = {
      {"EmptyFile", 2048, 0, {"ZDATA 0", "0h", "ZEOF 0"}},
      {"ExactlyTheBuffer", 2048, 2048, {"ZDATA 0", "1024i", "1024h", "ZEOF 2048"}},
      {"LargerThanTheBuffer", 2048, 5000,
       {"ZDATA 0", "1024i", "1024i", "1024k", "ZDATA 3072", "1024i", "904h", "ZEOF 5000"}},
      {"ContinuousStream", 0, 5000, {"ZDATA 0", "1024i", "1024i", "1024i", "1024i", "904h", "ZEOF 5000"}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = patternBytes(c.size, 7);
    writeBytes(dir_.path() / "f.bin", data);
    start({"f.bin"});
    openBatch(c.buffer);
    Bytes info = takeOffer();
    std::string expectedInfo = "f.bin" + std::string(1, '\0') + test::announcedFacts(dir_.path() / "f.bin") + '\0';
    EXPECT_EQ(info, Bytes(expectedInfo.begin(), expectedInfo.end()));
    EXPECT_EQ(GetXferStatus(0), XferStatusFileBegun);
    pty_.write(hexHeader(ZRPOS, 0u));
    Bytes file;
    EXPECT_EQ(takeData(file), c.events);
    EXPECT_EQ(file, data);
    pty_.write(hexHeader(ZRINIT, 0u));
    closeBatch();
    EXPECT_EQ(XferGetCurrBytes(0), static_cast<int>(c.size));
  }
}

// The name, and after the size the date and the mode (in octal) that rz
// and sz read there.
TEST_F(ZmodemSend, InformationNamesTheEntryLowercasedWithSlashesAndGivesItsDate) {
  fs::path file = dir_.path() / "Dir\\Report.TXT";
  writeBytes(file, patternBytes(1234, 1));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1000000000}}));
  start({"Dir\\Report.TXT"});
  openBatch(0);
  Bytes info = takeOffer();
  std::string expected("dir/report.txt\0" "1234 7346545000 100644\0", 38);
  EXPECT_EQ(info, Bytes(expected.begin(), expected.end()));
  char name[100];
  int length = 0;
  XferGetCurrFileName(0, name, &length);
  EXPECT_STREQ(name, "Dir\\Report.TXT");
  EXPECT_EQ(XferGetCurrFileSize(0), 1234);
}

TEST_F(ZmodemSend, FirstZrposSetsTheStartAndTheProgressBase) {
  Bytes data = patternBytes(3000, 3);
  writeBytes(dir_.path() / "f.bin", data);
  start({"f.bin"});
  openBatch(0);
  takeOffer();
  pty_.write(hexHeader(ZRPOS, 1000u));
  // The receiver is taken to hold the first 1000 bytes already, so they are filled in here and the
  // comparison covers the whole file.
  Bytes file(1000, 0);
  std::copy(data.begin(), data.begin() + 1000, file.begin());
  EXPECT_EQ(takeData(file), (std::vector<std::string>{"ZDATA 1000", "1024i", "976h", "ZEOF 3000"}));
  EXPECT_EQ(file, data);
  // Progress counts the bytes sent in this transfer, 3000 - 1000, not the position reached.
  EXPECT_EQ(XferGetCurrBytes(0), 2000);
  pty_.write(hexHeader(ZRINIT, 0u));
  closeBatch();
}

struct RepositionCase {
  const char* name;
  std::uint32_t asked;
  std::vector<std::string> events;
};

// A position past the end is taken as the end itself, so the receiver gets an empty frame and ZEOF
// 3000. 0xFFFFFFF0 is -16 as a signed 32-bit number and must not become a seek before the start of
// the file.
TEST_F(ZmodemSend, ZrposOutsideTheFileGoesToItsEnd) {
  const RepositionCase cases[] = {
      {"BeyondTheEnd", 5000, {"ZDATA 3000", "0h", "ZEOF 3000"}},
      {"Negative", 0xFFFFFFF0u, {"ZDATA 3000", "0h", "ZEOF 3000"}},
  };
  writeBytes(dir_.path() / "f.bin", patternBytes(3000, 4));
  for (const RepositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    start({"f.bin"});
    openBatch(0);
    takeOffer();
    pty_.write(hexHeader(ZRPOS, c.asked));
    Bytes file;
    EXPECT_EQ(takeData(file), c.events);
    pty_.write(hexHeader(ZRINIT, 0u));
    closeBatch();
  }
}

// Streaming a large file: a ZRPOS sent while it streams is acted on.
TEST_F(ZmodemSend, ZrposWhileStreamingResendsFromThere) {
  Bytes data = patternBytes(300 * 1024, 5, true);
  writeBytes(dir_.path() / "big.bin", data);
  start({"big.bin"});
  openBatch(0);
  takeOffer();
  pty_.write(hexHeader(ZRPOS, 0u));
  ASSERT_TRUE(in_.expect(ZDATA));
  ASSERT_TRUE(in_.subpacket());
  ASSERT_TRUE(in_.subpacket());
  pty_.write(hexHeader(ZRPOS, 0u));
  // Subpackets already on the way, then the new frame from position 0.
  std::optional<Header> h;
  // The number of headers is limited so that a sender which ignores the ZRPOS fails the test
  // instead of looping on.
  for (int i = 0; i < 400; ++i) {
    h = in_.header();
    ASSERT_TRUE(h);
    if (h->type == ZDATA) break;
  }
  ASSERT_TRUE(h && h->type == ZDATA);
  EXPECT_EQ(h->pos(), 0u);
  EXPECT_EQ(test::feedback(0), "The receiver side of ZModem is asking resending data.");
  // The rest of the file from there; the progress counts from the new
  // position, so it ends at the size, not beyond it.
  Bytes file;
  for (;;) {
    // No ZACK is needed in this loop: with a buffer of 0 the sender streams the file in one frame
    // up to 'h'.
    auto s = in_.subpacket();
    ASSERT_TRUE(s);
    file.insert(file.end(), s->data.begin(), s->data.end());
    if (s->end == 'h') break;
  }
  ASSERT_TRUE(in_.expect(ZEOF));
  EXPECT_EQ(file, data);
  EXPECT_EQ(XferGetCurrBytes(0), static_cast<int>(data.size()));
  pty_.write(hexHeader(ZRINIT, 0u));
  closeBatch();
}

// A ZRPOS says that everything after its position is unwanted: what the
// port and the system still hold of the stream must not go out in front of
// the new ZDATA header (a receiver that woke from a pause hunts through it
// for that header, and gives up after so much). The receiver here stops
// reading until the port is full (its 32 KiB, and the pty's buffer of
// about 20 KiB), asks for a position and reads on: in front of the new
// header come what the pty held and what left while the sender had not yet
// seen the ZRPOS, not the port's 32 KiB as well.
TEST_F(ZmodemSend, ZrposDropsWhatTheLineHasNotTakenYet) {
  Bytes data = patternBytes(400 * 1024, 8, true);
  writeBytes(dir_.path() / "big.bin", data);
  start({"big.bin"});
  openBatch(0);
  takeOffer();
  pty_.write(hexHeader(ZRPOS, 0u));
  ASSERT_GE(pty_.read(4096).size(), 4096u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the line is full, the sender waits
  pty_.write(hexHeader(ZRPOS, 1024u));
  std::optional<Header> h = in_.header();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, ZDATA);
  EXPECT_EQ(h->pos(), 1024u);
  EXPECT_LT(in_.skipped().size(), 32u * 1024) << "stale bytes in front of the new header";
  XferStop(0);
}

// A receiver that asks for the same position again and again, however
// often the sender starts there: bytes keep going out, the file moves on
// not at all. The sender gives up at the watchdog's sixth flag after the
// first refusal, with the abort and a message that says why.
TEST_F(ZmodemSend, ReceiverThatKeepsRefusingEndsWithinTheWatchdogsTime) {
  platform::setTimeScale(50);
  writeBytes(dir_.path() / "f.bin", patternBytes(100 * 1024, 9));
  start({"f.bin"});
  openBatch(0);
  takeOffer();
  pty_.write(hexHeader(ZRPOS, 0u));
  auto began = std::chrono::steady_clock::now();
  Bytes sent;
  while (GetXferStatus(0) != XferStatusFailed && std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
    Bytes got = pty_.drain(20);
    sent.insert(sent.end(), got.begin(), got.end());
    pty_.write(hexHeader(ZRPOS, 0u));
  }
  auto took = std::chrono::steady_clock::now() - began;
  waitForEnd();
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  // 120 s of engine time at most: 2.4 s here, and room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(test::feedback(0),
            "The ZModem receiver kept asking for the data from the same position and took none of it for two "
            "minutes; the transfer is stopped.");
  Bytes rest = pty_.drain(200);
  sent.insert(sent.end(), rest.begin(), rest.end());
  EXPECT_GE(longestCanRun(sent), 16u) << "the abort";
}

// Refusals that stop are no reason to end: after a storm of ZRPOS for one
// position (a receiver hunting through stale bytes asks once per try) the
// stream goes on, and once a flag's period has passed without a refusal the
// count is over. The receiver reads slowly, so that the file takes longer
// than the watchdog's two minutes (of scaled time) after the storm.
TEST_F(ZmodemSend, ARefusalStormThatStopsEndsNothing) {
  platform::setTimeScale(50);
  writeBytes(dir_.path() / "f.bin", patternBytes(1 << 20, 10));
  start({"f.bin"});
  openBatch(0);
  takeOffer();
  pty_.write(hexHeader(ZRPOS, 0u));
  ASSERT_TRUE(in_.expect(ZDATA));
  ASSERT_TRUE(in_.subpacket());
  for (int i = 0; i < 5; ++i) pty_.write(hexHeader(ZRPOS, 1024u));
  const Bytes zeof = {'*', '*', kZdle, 'B', '0', 'b'};
  Bytes seen;
  auto began = std::chrono::steady_clock::now();
  while (std::search(seen.begin(), seen.end(), zeof.begin(), zeof.end()) == seen.end() &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
    Bytes got = pty_.read(48 * 1024, 200);
    seen.insert(seen.end(), got.begin(), got.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << "the file went too fast to show it";
  EXPECT_NE(std::search(seen.begin(), seen.end(), zeof.begin(), zeof.end()), seen.end()) << "no ZEOF";
  EXPECT_NE(GetXferStatus(0), XferStatusFailed) << test::feedback(0);
  pty_.write(hexHeader(ZRINIT, 0u));
  // The clock runs fast: ZEOF may have been repeated meanwhile.
  std::optional<Header> h;
  do {
    h = in_.header();
  } while (h && h->type == ZEOF);
  ASSERT_TRUE(h && h->type == ZFIN);
  pty_.write(hexHeader(ZFIN, 0u));
  waitForEnd();
  EXPECT_EQ(GetXferStatus(0), XferStatusComplete) << test::feedback(0);
}

TEST_F(ZmodemSend, ZrposInsteadOfZackOrZrinitRepositions) {
  Bytes data = patternBytes(5000, 6);
  writeBytes(dir_.path() / "f.bin", data);
  start({"f.bin"});
  openBatch(2048);
  takeOffer();
  pty_.write(hexHeader(ZRPOS, 0u));
  ASSERT_TRUE(in_.expect(ZDATA));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(in_.subpacket());  // the third ends with ZCRCW
  pty_.write(hexHeader(ZRPOS, 1024u));
  // The three subpackets above were read but not stored, so the part before the restart is filled
  // in from the source.
  Bytes file(1024);
  std::copy(data.begin(), data.begin() + 1024, file.begin());
  // The count towards the receiver's buffer starts again at the new position: 1024 plus three
  // subpackets brings the next ZCRCW to 4096, and 904 bytes remain.
  EXPECT_EQ(takeData(file), (std::vector<std::string>{"ZDATA 1024", "1024i", "1024i", "1024k", "ZDATA 4096",
                                                         "904h", "ZEOF 5000"}));
  // After ZEOF, a ZRPOS again: the tail goes out once more.
  pty_.write(hexHeader(ZRPOS, 4500u));
  EXPECT_EQ(takeData(file), (std::vector<std::string>{"ZDATA 4500", "500h", "ZEOF 5000"}));
  EXPECT_EQ(file, data);
  pty_.write(hexHeader(ZRINIT, 0u));
  closeBatch();
}

TEST_F(ZmodemSend, ZskipOffersTheNextFile) {
  writeBytes(dir_.path() / "a.bin", patternBytes(100, 1));
  Bytes b = patternBytes(200, 2);
  writeBytes(dir_.path() / "b.bin", b);
  start({"a.bin", "b.bin"});
  openBatch(0);
  takeOffer();
  pty_.write(hexHeader(ZSKIP, 0u));
  Bytes info = takeOffer();
  std::string expected = "b.bin" + std::string(1, '\0') + test::announcedFacts(dir_.path() / "b.bin") + '\0';
  EXPECT_EQ(info, Bytes(expected.begin(), expected.end()));
  pty_.write(hexHeader(ZRPOS, 0u));
  Bytes file;
  takeData(file);
  EXPECT_EQ(file, b);
  pty_.write(hexHeader(ZRINIT, 0u));
  closeBatch();
}

TEST_F(ZmodemSend, ReceiverThatRefusesEndsTheTransferWithoutAbort) {
  struct Refusal {
    const char* name;
    bool duringOffer;
    int type;
  };
  const Refusal cases[] = {
      {"ZcanToTheInvitation", false, 16},
      {"ZabortToTheOffer", true, 7},
      {"ZfinToTheOffer", true, ZFIN},
      {"ZcanToTheOffer", true, 16},
  };
  writeBytes(dir_.path() / "f.bin", patternBytes(100, 13));
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    start({"f.bin"});
    if (c.duringOffer) {
      openBatch(0);
      takeOffer();
    } else {
      ASSERT_TRUE(in_.expect(ZRQINIT));
    }
    pty_.write(hexHeader(c.type, 0u));
    waitForEnd();
    EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
    Bytes rest = in_.rest();
    // The byte 0x18 is both CAN and ZDLE, which introduces every ZModem header, so a count of zero
    // also shows that no further header was sent.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), 0x18), 0) << "no abort after the refusal";
  }
}

enum class Phase { invitation, offer, streaming, awaitingZack, awaitingZrinit };

struct ReceiverCancelCase {
  const char* name;
  Phase phase;
};

// GoogleTest finds this overload through the namespace and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ReceiverCancelCase& c, std::ostream* os) { *os << c.name; }

class ZmodemSendReceiverCancel
    : public ZmodemSend, public ::testing::WithParamInterface<std::tuple<ReceiverCancelCase, CancelForm>> {};

// The receiver's cancel (five CAN or more) ends the upload at once wherever
// the sender waits or streams: status 1, the message, the file closed,
// nothing more to the receiver (no abort), and no wait for the watchdog (the
// test runs in real time, where the first time-out is 20 s away).
TEST_P(ZmodemSendReceiverCancel, EndsAtOnce) {
  const auto& [c, cancel] = GetParam();
  // Two mebibytes keep the stream going while the cancel arrives. The 5000 bytes are enough to
  // reach a ZCRCW with a 2048 buffer and still have data left to send.
  Bytes data = patternBytes(c.phase == Phase::streaming ? 2 << 20 : 5000, 31);
  writeBytes(dir_.path() / "f.bin", data);
  start({"f.bin"});
  switch (c.phase) {
    case Phase::invitation:
      ASSERT_TRUE(in_.expect(ZRQINIT));
      break;
    case Phase::offer:
      openBatch(0);
      takeOffer();
      break;
    case Phase::streaming:
      openBatch(0);
      takeOffer();
      pty_.write(hexHeader(ZRPOS, 0u));
      ASSERT_TRUE(in_.expect(ZDATA));
      ASSERT_TRUE(in_.subpacket());
      break;
    case Phase::awaitingZack:
      openBatch(2048);
      takeOffer();
      pty_.write(hexHeader(ZRPOS, 0u));
      ASSERT_TRUE(in_.expect(ZDATA));
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(in_.subpacket());  // the third ends with ZCRCW
      break;
    case Phase::awaitingZrinit: {
      openBatch(0);
      takeOffer();
      pty_.write(hexHeader(ZRPOS, 0u));
      Bytes file;
      // takeData returns at ZEOF without answering it, which leaves the sender waiting for ZRINIT.
      ASSERT_EQ(takeData(file).back(), "ZEOF 5000");
      break;
    }
  }
  pty_.write(cancel.bytes);
  // What the sender still puts on the line is read meanwhile, so a stream
  // never stalls on a full pty.
  Bytes after = in_.rest(0);
  for (int i = 0; i < 500 && GetXferStatus(0) != XferStatusFailed && GetXferStatus(0) != XferStatusComplete; ++i) {
    Bytes more = pty_.drain(10);
    after.insert(after.end(), more.begin(), more.end());
  }
  expectEndedByThePeersCancel();
  Bytes rest = in_.rest();
  after.insert(after.end(), rest.begin(), rest.end());
  // Single 0x18 bytes are normal in the stream as ZDLE, and a 0x18 in the data is sent as ZDLE and
  // another character, so two in a row can only belong to a cancel.
  EXPECT_LT(longestCanRun(after), 2u) << "no abort goes to a receiver that cancelled";
}

INSTANTIATE_TEST_SUITE_P(
    Phases, ZmodemSendReceiverCancel,
    ::testing::Combine(::testing::Values(ReceiverCancelCase{"Invitation", Phase::invitation},
                                         ReceiverCancelCase{"Offer", Phase::offer},
                                         ReceiverCancelCase{"Streaming", Phase::streaming},
                                         ReceiverCancelCase{"AwaitingZack", Phase::awaitingZack},
                                         ReceiverCancelCase{"AwaitingZrinit", Phase::awaitingZrinit}),
                       ::testing::ValuesIn(cancelForms())),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

TEST_F(ZmodemSend, ChallengeIsAnsweredAndTheInvitationRepeated) {
  start({});
  ASSERT_TRUE(in_.expect(ZRQINIT));
  pty_.write(hexHeader(ZCHALLENGE, {0x12, 0x34, 0x56, 0x78}));
  auto ack = in_.expect(ZACK);
  ASSERT_TRUE(ack);
  // The four bytes must come back unchanged and in the same order, as that is how the receiver
  // knows its challenge was answered.
  EXPECT_EQ(ack->bytes, (std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}));
  ASSERT_TRUE(in_.expect(ZRQINIT));
  pty_.write(zrinit(0, 0));
  closeBatch();  // an empty list: straight to the end of the batch
}

TEST_F(ZmodemSend, SilentReceiverGetsInvitationsThenSixteenCancels) {
  platform::setTimeScale(50);
  start({});
  int invitations = 0;
  Bytes tail;
  for (;;) {
    // At scale 50 a 20 s time-out passes in 0.4 s, so four seconds without a header mean that the
    // sender has given up.
    auto h = in_.header(4000);
    if (!h) {
      tail = in_.skipped();
      break;
    }
    EXPECT_EQ(h->type, ZRQINIT);
    ++invitations;
  }
  EXPECT_EQ(invitations, 6) << "the first and one at each of five time-outs";
  Bytes expected(17, 0x18);
  expected[0] = 0x11;  // the last invitation's XON
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  EXPECT_EQ(test::feedback(0), "Maximum timeouts reached, action terminated.");
}

TEST_F(ZmodemSend, UnansweredOfferIsRepeatedAtEachTimeout) {
  platform::setTimeScale(50);
  Bytes data = patternBytes(10, 9);
  writeBytes(dir_.path() / "f.bin", data);
  start({"f.bin"});
  openBatch(0);
  Bytes first = takeOffer();
  // The repeated offer must be identical, information subpacket included, since the receiver may
  // have missed all of the first one.
  Bytes again = takeOffer();  // about 20 s later, engine time
  EXPECT_EQ(again, first);
  pty_.write(hexHeader(ZRPOS, 0u));
  Bytes file;
  takeData(file);
  EXPECT_EQ(file, data);
  pty_.write(hexHeader(ZRINIT, 0u));
  closeBatch();
}

// Away from a flag the sender sleeps until the receiver speaks; the flag
// itself must still be seen within moments, and what it repeats must go out
// at once, or a lost answer costs far more than the 20 s it should.
void expectAgainSoonAfterTheFlag(Reader& in, int type) {
  // Both readings come from the scaled clock, so the limits below are in engine time: at scale 20,
  // 18 to 30 s are 0.9 to 1.5 s of real time.
  std::uint64_t sent = platform::nowMs();
  auto again = in.expect(type, 5000);
  std::uint64_t waited = platform::nowMs() - sent;
  ASSERT_TRUE(again) << "no second header of type " << type;
  // Ten two-second ticks, the first of which may come at once, and the
  // header read under way when the flag rises; a flag missed would cost
  // another 18 s. The upper bound leaves room for a loaded machine, where
  // a real 100 ms is 2 s of this scaled clock.
  EXPECT_GE(waited, 18000u);
  EXPECT_LE(waited, 30000u);
}

TEST_F(ZmodemSend, UnansweredInvitationIsSentAgainSoonAfterTheFlag) {
  platform::setTimeScale(20);
  start({});
  ASSERT_TRUE(in_.expect(ZRQINIT));
  expectAgainSoonAfterTheFlag(in_, ZRQINIT);
}

TEST_F(ZmodemSend, UnansweredZeofIsSentAgainSoonAfterTheFlag) {
  platform::setTimeScale(20);
  Bytes data = patternBytes(10, 9);
  writeBytes(dir_.path() / "f.bin", data);
  start({"f.bin"});
  openBatch(0);
  takeOffer();
  pty_.write(hexHeader(ZRPOS, 0u));
  Bytes file;
  ASSERT_EQ(takeData(file).back(), "ZEOF 10");
  expectAgainSoonAfterTheFlag(in_, ZEOF);
  // An answer that comes only after the repeat still completes the file and the batch.
  pty_.write(hexHeader(ZRINIT, 0u));
  closeBatch();
  EXPECT_EQ(file, data);
}

TEST_F(ZmodemSend, UnansweredZfinIsRepeatedThenTheBatchEnds) {
  platform::setTimeScale(10);
  start({});
  openBatch(0);
  // No ZFIN is answered here. With every file dealt with, a receiver that has already left does
  // not turn the batch into a failure.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(in_.expect(ZFIN, 5000)) << "ZFIN " << i;
  waitForEnd();
  EXPECT_EQ(in_.rest(), (Bytes{'O', 'O'}));
  EXPECT_EQ(GetXferStatus(0), XferStatusComplete);
}

TEST_F(ZmodemSend, FileThatShrinksIsGivenUpInsteadOfStreamingNothing) {
  fs::path path = dir_.path() / "f.bin";
  writeBytes(path, patternBytes(5000, 10));
  start({"f.bin"});
  openBatch(0);
  takeOffer();
  // The offer has announced 5000 bytes and the file is open by now. What is left holds one full
  // subpacket of 1024 and 476 bytes, then reading yields nothing before the announced size is
  // reached.
  fs::resize_file(path, 1500);  // the open file loses its tail
  pty_.write(hexHeader(ZRPOS, 0u));
  ASSERT_TRUE(in_.expect(ZDATA));
  ASSERT_TRUE(in_.subpacket());
  waitForEnd();
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  Bytes rest = in_.rest();
  // The size is checked first because stepping back 16 bytes from the end of a shorter buffer is
  // undefined. Only the tail is compared, as file data may precede the cancels.
  ASSERT_GE(rest.size(), 16u);
  EXPECT_EQ(Bytes(rest.end() - 16, rest.end()), Bytes(16, 0x18));
  EXPECT_EQ(test::feedback(0), "Can not read file f.bin");
}

TEST_F(ZmodemSend, ModemCallPacesAContinuousStream) {
  channelTable().channels[0].line.modemCallUsed.store(1);
  writeBytes(dir_.path() / "f.bin", patternBytes(40 * 1024, 11));
  start({"f.bin"});
  openBatch(0);
  takeOffer();
  pty_.write(hexHeader(ZRPOS, 0u));
  auto began = std::chrono::steady_clock::now();
  Bytes file;
  takeData(file);
  // Forty pauses of 10 ms make 400 ms, and the limit leaves one pause of slack. There is only a
  // lower bound, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(390))
      << "10 ms after each of the forty subpackets";
  pty_.write(hexHeader(ZRINIT, 0u));
  closeBatch();
}

TEST_F(ZmodemSend, StopWhileStreamingEndsAtOnceAndSendsNoAbort) {
  writeBytes(dir_.path() / "big.bin", patternBytes(2 << 20, 12));
  start({"big.bin"});
  openBatch(0);
  takeOffer();
  pty_.write(hexHeader(ZRPOS, 0u));
  ASSERT_TRUE(in_.expect(ZDATA));
  ASSERT_TRUE(in_.subpacket());
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(XferStop(0), 1);
  // Nobody reads the line, so a stop that waited for it would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  Bytes rest = in_.rest();
  Bytes abort(16, 0x18);
  EXPECT_EQ(std::search(rest.begin(), rest.end(), abort.begin(), abort.end()), rest.end())
      << "a stop from the application sends nothing to the peer";
}

TEST_F(ZmodemSend, FileOfTwoGibibytesIsRefused) {
  fs::path big = dir_.path() / "huge.bin";
  writeBytes(big, {});
  // 0x80000000 is one more than 2147483647, the largest signed 32-bit number, so this is the
  // smallest size refused.
  fs::resize_file(big, 0x80000000ull);  // sparse: no real disk space
  start({"huge.bin"});
  openBatch(0);
  ASSERT_TRUE(in_.expect(ZFILE));
  waitForEnd();
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  // The ZFILE header has gone out, but the cancels follow it directly: no information subpacket is
  // sent for a refused file.
  EXPECT_EQ(in_.rest(), Bytes(16, 0x18));
  EXPECT_EQ(test::feedback(0), "The file huge.bin is too large for ZModem (2 GiB or more).");
}

}  // namespace
}  // namespace quillon
