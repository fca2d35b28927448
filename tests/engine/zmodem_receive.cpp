// The ZModem receiver against a scripted sender on a pty pair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "engine/zmodem_peer.h"
#include "platform/thread.h"
#include "support/library.h"

namespace quillon {
namespace {

using namespace test::zpeer;

// The std::string parameter means a literal passed in ends at its first NUL, so a frame that needs
// a zero byte joins Bytes{0} in separately, as info() does.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds the data of a file offer: the name, a NUL, the size and two more fields as text, a NUL.
// info("f.bin", 10) gives "f.bin", 0, "10 0 100644", 0.
Bytes info(const std::string& name, std::size_t size) {
  return join({text(name), Bytes{0}, text(std::to_string(size) + " 0 100644"), Bytes{0}});
}

// The expected answers are spelled out with their check digits instead of being built by
// hexHeader(), so a mistake in the peer's CRC cannot hide one in the library. The literal is split
// after \x18 because B is a hex digit and would be read as part of the escape.
const Bytes kFirstZrinit = join({text("**\x18" "B" "0100080047" "3bd3"), Bytes{0x0D, 0x8A, 0x11}});
// What the receiver sends once a file has been taken. Its four data bytes differ from the first
// ZRINIT's, so a test can tell which of the two states the receiver is in.
const Bytes kLaterZrinit = join({text("**\x18" "B" "0100000000" "aa51"), Bytes{0x0D, 0x8A, 0x11}});
const Bytes kZrposZero = join({text("**\x18" "B" "0900000000" "a87c"), Bytes{0x0D, 0x8A, 0x11}});
// There is no trailing 0x11 here, unlike the other three: hexHeader() leaves it off for ZFIN and
// ZACK too.
const Bytes kZfin = join({text("**\x18" "B" "0800000000" "022d"), Bytes{0x0D, 0x8A}});

class ZmodemReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receiver gets a subfolder, not the test's folder itself, so that a file written one
    // level up still lands where filesAnywhere() looks.
    work_ = dir_.path() / "work";
    std::filesystem::create_directory(work_);
    ASSERT_EQ(test::openChannel(0, pty_.portName()), "");
  }
  // Runs before the members are destroyed, so the transfer is stopped and the port closed while
  // the pty and the folder still exist. The time scale is put back because a value set by one test
  // would otherwise carry over into the next.
  void TearDown() override {
    XferStop(0);
    ClosePort(0);
    platform::setTimeScale(1);
  }

  // Starts the receiver, which speaks first: its ZRINIT is on the line at
  // once, before the sender has said anything.
  void start() {
    XferSetParam(0, XferDownload, XferProtocolZmodem);
    XferSetWorkDir(0, work_.c_str());
    ASSERT_EQ(XferStart(0), 1) << test::feedback(0);
    EXPECT_EQ(pty_.read(kFirstZrinit.size(), 3000), kFirstZrinit) << "the receiver announces itself";
  }
  // What the library answers until the line is quiet.
  Bytes answer(int quietMs = 150) { return pty_.drain(quietMs); }
  void send(const Bytes& b) { pty_.write(b); }
  // Opens the batch and offers one file; the answer to the offer.
  Bytes offer(const std::string& name, std::size_t size) {
    send(join({text("rz\r"), hexHeader(ZRQINIT, 0u)}));
    EXPECT_EQ(answer(), kFirstZrinit);
    send(join({binHeader(ZFILE, {0, 0, 0, 1}), subpacket(info(name, size), 'k')}));
    return answer();
  }
  void finish() {
    send(hexHeader(ZFIN, 0u));
    EXPECT_EQ(answer(), kZfin);
    send(text("OO"));
    waitForEnd();
    EXPECT_EQ(GetXferStatus(0), XferStatusComplete) << test::feedback(0);
  }
  // Until the worker has ended (the file closed, the last bytes sent).
  void waitForEnd(int ms = 10000) { EXPECT_TRUE(test::transferEnded(0, std::chrono::milliseconds(ms))); }
  std::vector<std::string> filesAnywhere() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      names.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::PtyPair pty_;
  Folder dir_;
  std::filesystem::path work_;
};

// The 1042 bytes go as 1000 + 20 + 22, one piece for each way a subpacket can end here: 'k' wants
// a ZACK and closes the frame, 'j' wants a ZACK and keeps it open, 'h' closes it without one.
TEST_F(ZmodemReceive, ConversationHasTheExactAnswers) {
  start();
  EXPECT_EQ(offer("D:\\TEMP\\a b.txt", 1042), kZrposZero);
  EXPECT_EQ(GetXferStatus(0), XferStatusFileBegun);
  EXPECT_EQ(XferGetCurrFileSize(0), 1042);
  Bytes data = patternBytes(1042, 11);
  send(join({binHeader(ZDATA, 0u), subpacket(Bytes(data.begin(), data.begin() + 1000), 'k')}));
  // 1000 is 0x3E8, sent low byte first as E8 03 00 00. Writing the bytes out checks the order
  // without relying on posBytes().
  EXPECT_EQ(answer(), hexHeader(ZACK, {0xE8, 0x03, 0x00, 0x00}));
  send(join({binHeader(ZDATA, 1000u), subpacket(Bytes(data.begin() + 1000, data.begin() + 1020), 'j')}));
  EXPECT_EQ(answer(), hexHeader(ZACK, 1020u));
  // No ZDATA header comes first, because the 'j' before it left the frame open at 1020.
  send(join({subpacket(Bytes(data.begin() + 1020, data.end()), 'h'), hexHeader(ZEOF, 1042u)}));
  EXPECT_EQ(answer(), kLaterZrinit);
  EXPECT_EQ(GetXferStatus(0), XferStatusFileDone);
  finish();
  // The colon and the backslashes are dropped from the offered name, while the space stays.
  EXPECT_EQ(readBytes(work_ / "DTEMPa b.txt"), data);
  EXPECT_EQ(XferGetCurrBytes(0), 1042);
}

TEST_F(ZmodemReceive, DamagedSubpacketIsAskedForOnceAndNoHoleIsWritten) {
  start();
  ASSERT_EQ(offer("f.bin", 4096), kZrposZero);
  Bytes data = patternBytes(4096, 12);
  auto part = [&](int i) { return Bytes(data.begin() + i * 1024, data.begin() + (i + 1) * 1024); };
  // Only the check value of the second part is damaged. The count therefore stops at 1024, and the
  // two good parts and the ZEOF behind it have to be thrown away without further answers.
  send(join({binHeader(ZDATA, 0u), subpacket(part(0), 'i'), subpacket(part(1), 'i', true), subpacket(part(2), 'i'),
             subpacket(part(3), 'h'), hexHeader(ZEOF, 4096u)}));
  EXPECT_EQ(answer(), hexHeader(ZRPOS, 1024u)) << "one ZRPOS at the received count, nothing else";
  EXPECT_EQ(std::filesystem::file_size(work_ / "f.bin"), 1024u) << "nothing written after the damage";
  EXPECT_EQ(GetXferStatus(0), XferStatusProgress);
  // Taking this frame would leave bytes 1024 to 2047 unwritten in the file.
  send(join({binHeader(ZDATA, 2048u), subpacket(part(2), 'i')}));
  EXPECT_EQ(answer(), hexHeader(ZRPOS, 1024u)) << "a frame at another position is asked for again";
  send(join({binHeader(ZDATA, 1024u), subpacket(part(1), 'i'), subpacket(part(2), 'i'), subpacket(part(3), 'h'),
             hexHeader(ZEOF, 4096u)}));
  EXPECT_EQ(answer(), kLaterZrinit);
  finish();
  EXPECT_EQ(readBytes(work_ / "f.bin"), data);
}

TEST_F(ZmodemReceive, ZeofAtAnotherPositionIsIgnored) {
  start();
  ASSERT_EQ(offer("f.bin", 100), kZrposZero);
  Bytes data = patternBytes(100, 13);
  send(join({binHeader(ZDATA, 0u), subpacket(data, 'k')}));
  EXPECT_EQ(answer(), hexHeader(ZACK, 100u));
  // This ZEOF lies ahead of the count, 150 against 100, and draws no answer. One that lies behind
  // the count makes the receiver start the file over, as the next test shows.
  send(hexHeader(ZEOF, 150u));
  EXPECT_EQ(answer(), Bytes{});
  EXPECT_EQ(GetXferStatus(0), XferStatusProgress);
  send(hexHeader(ZEOF, 100u));
  EXPECT_EQ(answer(), kLaterZrinit);
  finish();
  EXPECT_EQ(readBytes(work_ / "f.bin"), data);
}

// A ZDLE lost before a frame end: the subpacket runs on into the next one,
// and since the check value starts from zero the two pass as one, with the
// first one's frame end and check bytes as data. The sender's ZEOF then
// comes behind the count: the file is taken again from its first byte, and
// nothing of the merged data stays in it.
TEST_F(ZmodemReceive, ALostZdleBeforeAFrameEndIsFoundAtTheZeofAndTheFileIsTakenAgain) {
  start();
  ASSERT_EQ(offer("f.bin", 2048), kZrposZero);
  Bytes data = patternBytes(2048, 14);
  Bytes first(data.begin(), data.begin() + 1024);
  Bytes second(data.begin() + 1024, data.end());
  Bytes escaped;
  for (std::uint8_t v : first) putEscaped(escaped, v);
  Bytes merged = subpacket(first, 'i');
  // subpacket() writes the escaped data first, so the length of that data is the index of the ZDLE
  // before the frame end.
  ASSERT_EQ(merged[escaped.size()], kZdle);
  merged.erase(merged.begin() + static_cast<long>(escaped.size()));  // the ZDLE before 'i' is lost
  // The receiver counts 1024 + 1 + 2 + 1024 = 2051 bytes: the stray 'i' and two check bytes are
  // taken as data. Data followed by its own CRC brings the CRC back to zero, so the second half's
  // check value still fits. The ZEOF at 2048 is then three bytes behind.
  send(join({binHeader(ZDATA, 0u), merged, subpacket(second, 'h'), hexHeader(ZEOF, 2048u)}));
  EXPECT_EQ(answer(), kZrposZero) << "the file is asked for again from its start";
  // The file must be emptied, not just rewound, or wrong bytes could outlast the second pass.
  EXPECT_EQ(std::filesystem::file_size(work_ / "f.bin"), 0u);
  EXPECT_EQ(XferGetCurrBytes(0), 0);
  send(join({binHeader(ZDATA, 0u), subpacket(first, 'i'), subpacket(second, 'h'), hexHeader(ZEOF, 2048u)}));
  EXPECT_EQ(answer(), kLaterZrinit);
  finish();
  EXPECT_EQ(readBytes(work_ / "f.bin"), data);
}

// Data that holds a frame end and the check value before it by chance looks
// like two subpackets run together: it is asked for once, and taken when it
// comes again at the same count (a lost ZDLE does not come twice in the same
// place), so no file with such bytes is refused for ever.
TEST_F(ZmodemReceive, DataThatLooksLikeTwoSubpacketsRunTogetherIsTakenTheSecondTime) {
  Bytes front = patternBytes(700, 15);
  front.push_back('i');
  std::uint16_t check = crc16(front);
  Bytes data = join({front, Bytes{static_cast<std::uint8_t>(check >> 8), static_cast<std::uint8_t>(check)},
                     patternBytes(300, 16)});
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  start();
  ASSERT_EQ(offer("f.bin", data.size()), kZrposZero);
  const Bytes frame = join({binHeader(ZDATA, 0u), subpacket(data, 'h'), hexHeader(ZEOF, size)});
  send(frame);
  EXPECT_EQ(answer(), kZrposZero) << "asked for once";
  EXPECT_EQ(std::filesystem::file_size(work_ / "f.bin"), 0u);
  send(frame);
  EXPECT_EQ(answer(), kLaterZrinit) << "taken when it comes again";
  finish();
  EXPECT_EQ(readBytes(work_ / "f.bin"), data);
}

TEST_F(ZmodemReceive, WhatFollowsAZcrceDecides) {
  start();
  ASSERT_EQ(offer("f.bin", 300), kZrposZero);
  Bytes data = patternBytes(300, 17);
  auto part = [&](int from, int to) { return Bytes(data.begin() + from, data.begin() + to); };
  // A new frame at the count right after ZCRCE goes on without a question.
  send(join({binHeader(ZDATA, 0u), subpacket(part(0, 100), 'h'), binHeader(ZDATA, 100u), subpacket(part(100, 200), 'k')}));
  // One ZACK at 200 covers both frames, as the first ended with 'h' and asked for none.
  EXPECT_EQ(answer(), hexHeader(ZACK, 200u));
  // Anything else after ZCRCE is asked for from the count.
  send(join({binHeader(ZDATA, 200u), subpacket(part(200, 250), 'h'), text("noise")}));
  // "noise" holds no '*', so no header can begin in it, and the receiver asks again from 200 + 50.
  EXPECT_EQ(answer(), hexHeader(ZRPOS, 250u));
  send(join({binHeader(ZDATA, 250u), subpacket(part(250, 300), 'h'), hexHeader(ZEOF, 300u)}));
  EXPECT_EQ(answer(), kLaterZrinit);
  finish();
  EXPECT_EQ(readBytes(work_ / "f.bin"), data);
}

TEST_F(ZmodemReceive, RepeatedFramesWhoseAnswerWasLostAreAnsweredAgain) {
  start();
  send(hexHeader(ZRQINIT, 0u));
  EXPECT_EQ(answer(), kFirstZrinit);
  send(hexHeader(ZRQINIT, 0u));
  EXPECT_EQ(answer(), kFirstZrinit);
  Bytes zfile = join({binHeader(ZFILE, {0, 0, 0, 1}), subpacket(info("f.bin", 10), 'k')});
  send(zfile);
  EXPECT_EQ(answer(), kZrposZero);
  // The same offer again must get the same ZRPOS and not count as a second file.
  send(zfile);
  EXPECT_EQ(answer(), kZrposZero);
  Bytes data = patternBytes(10, 14);
  Bytes tail = join({binHeader(ZDATA, 0u), subpacket(data, 'h'), hexHeader(ZEOF, 10u)});
  send(tail);
  EXPECT_EQ(answer(), kLaterZrinit);
  // The file is already closed when this ZEOF comes. It is answered as before, and the comparison
  // at the end shows the contents were left alone.
  send(hexHeader(ZEOF, 10u));
  EXPECT_EQ(answer(), kLaterZrinit);
  finish();
  EXPECT_EQ(readBytes(work_ / "f.bin"), data);
}

TEST_F(ZmodemReceive, DataWithoutAFileIsIgnored) {
  start();
  send(hexHeader(ZRQINIT, 0u));
  EXPECT_EQ(answer(), kFirstZrinit);
  send(join({binHeader(ZDATA, 0u), subpacket(patternBytes(50, 1), 'h')}));
  EXPECT_EQ(answer(), Bytes{});
  // The stray data must not upset the session: the batch still closes normally, with nothing
  // created.
  finish();
  EXPECT_EQ(filesAnywhere(), std::vector<std::string>{"work"});
}

struct NameCase {
  const char* name;
  std::string sent;
  const char* stored;  // nullptr: refused
};

// Slashes, backslashes and colons are removed and the rest is joined, so "../escape.txt" becomes
// "..escape.txt", an ordinary name. A name is refused when what remains is nothing, "." or "..",
// as with "/../". Each case is a new transfer on the same open channel.
TEST_F(ZmodemReceive, HostileNamesNeverLeaveTheFolder) {
  const NameCase cases[] = {
      {"ParentPath", "../escape.txt", "..escape.txt"},
      {"AbsolutePath", "/etc/passwd", "etcpasswd"},
      {"BackslashParents", "..\\..\\x", "....x"},
      {"DriveLetter", "C:evil", "Cevil"},
      {"Empty", "", nullptr},
      {"OnlySeparators", "///", nullptr},
      {"Dot", ".", nullptr},
      {"DotDot", "..", nullptr},
      {"DotDotBetweenSlashes", "/../", nullptr},
      {"HundredCharacters", std::string(100, 'n'), nullptr},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    Bytes reply = offer(c.sent, 5);
    if (c.stored) {
      EXPECT_EQ(reply, kZrposZero);
      send(join({binHeader(ZDATA, 0u), subpacket(text("hello"), 'h'), hexHeader(ZEOF, 5u)}));
      EXPECT_EQ(answer(), kLaterZrinit);
      finish();
      EXPECT_EQ(readBytes(work_ / c.stored), text("hello"));
    } else {
      waitForEnd();
      // The refusal is the abort alone, with no ZRPOS before it.
      EXPECT_EQ(reply, Bytes(16, 0x18));
      EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
      EXPECT_EQ(test::feedback(0).rfind("Can not create file ", 0), 0u) << test::feedback(0);
    }
    for (const std::string& f : filesAnywhere()) EXPECT_EQ(f.rfind("work", 0), 0u) << f;
  }
  // The folder is shared by all the cases, so the accepted files add up, and the refused names
  // must have left nothing.
  EXPECT_EQ(filesAnywhere(), (std::vector<std::string>{"work", "work/....x", "work/..escape.txt", "work/Cevil",
                                                        "work/etcpasswd"}));
}

TEST_F(ZmodemReceive, SenderThatCancelsEndsTheTransferSilently) {
  struct Cancel {
    const char* name;
    bool batchOpen;
  };
  const Cancel cases[] = {{"BeforeTheBatch", false}, {"AfterTheBatchOpened", true}};
  for (const Cancel& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (c.batchOpen) {
      send(hexHeader(ZRQINIT, 0u));
      EXPECT_EQ(answer(), kFirstZrinit);
    }
    // A ZCAN header is a proper frame, unlike the bare run of CAN bytes that the peer-cancel tests
    // send. It must end the transfer without any reply.
    send(hexHeader(16, 0u));  // ZCAN
    waitForEnd();
    EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
    EXPECT_EQ(answer(), Bytes{});
  }
}

Bytes times(const Bytes& b, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Without a file open, each of the five time-outs repeats the last ZRINIT
// (a ZRINIT or a file offer lost on the way would leave both ends silent);
// the sixth gives up with the abort.
TEST_F(ZmodemReceive, SilentSenderGetsTheZrinitAtEachTimeoutThenSixteenCancels) {
  // Set before start() so that the first timer already runs fast. The 20 s time-out shrinks to
  // about 0.4 s: longer than the 150 ms quiet spell of answer(), which therefore sees a single
  // ZRINIT, and well inside the 4000 ms used below.
  platform::setTimeScale(50);
  start();
  send(hexHeader(ZRQINIT, 0u));
  EXPECT_EQ(answer(), kFirstZrinit);
  Bytes rest = answer(4000);
  EXPECT_EQ(rest, join({times(kFirstZrinit, 5), Bytes(16, 0x18)}));
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  EXPECT_EQ(test::feedback(0), "Maximum timeouts reached, action terminated.");
}

TEST_F(ZmodemReceive, BetweenFilesTheLaterZrinitIsRepeatedAtEachTimeout) {
  platform::setTimeScale(50);
  start();
  ASSERT_EQ(offer("f.bin", 5), kZrposZero);
  send(join({binHeader(ZDATA, 0u), subpacket(text("hello"), 'h'), hexHeader(ZEOF, 5u)}));
  EXPECT_EQ(answer(), kLaterZrinit);
  Bytes rest = answer(4000);
  // The abort is sent although no file is open, because the sender has already been heard from.
  EXPECT_EQ(rest, join({times(kLaterZrinit, 5), Bytes(16, 0x18)}));
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  EXPECT_EQ(readBytes(work_ / "f.bin"), text("hello")) << "the file received stays whole";
}

// With no sender at all the receiver announces itself at the start and at
// each of five time-outs, and at the sixth ends without an abort: nothing
// was opened.
TEST_F(ZmodemReceive, NoSenderAtAllGetsTheZrinitAtEachTimeoutAndNoAbort) {
  platform::setTimeScale(50);
  start();
  // Five and not six, because start() has already read the opening ZRINIT.
  EXPECT_EQ(answer(4000), times(kFirstZrinit, 5));
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  EXPECT_EQ(test::feedback(0), "Maximum timeouts reached, action terminated.");
}

// A sender that waits for the receiver (its own ZRQINIT long gone) takes the
// receiver's first ZRINIT and offers its file at once.
TEST_F(ZmodemReceive, SenderThatWaitsForTheReceiverStartsWithoutAZrqinit) {
  start();
  // Sent by hand because offer() would begin with a ZRQINIT.
  send(join({binHeader(ZFILE, {0, 0, 0, 1}), subpacket(info("f.bin", 5), 'k')}));
  EXPECT_EQ(answer(), kZrposZero);
  send(join({binHeader(ZDATA, 0u), subpacket(text("hello"), 'h'), hexHeader(ZEOF, 5u)}));
  EXPECT_EQ(answer(), kLaterZrinit);
  finish();
  EXPECT_EQ(readBytes(work_ / "f.bin"), text("hello"));
}

enum class Moment { beforeTheSenderSpoke, afterZrqinit, fileOpen, insideASubpacket, betweenFiles };

struct PeerCancelCase {
  const char* name;
  Moment when;
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of PeerCancelCase.
// Failures then show the case's name instead of its raw bytes.
void PrintTo(const PeerCancelCase& c, std::ostream* os) { *os << c.name; }

// Every moment is paired with every cancel form, so the five moments and two forms make ten tests.
class ZmodemReceivePeerCancel : public ZmodemReceive,
                                public ::testing::WithParamInterface<std::tuple<PeerCancelCase, CancelForm>> {};

// The sender's cancel (five CAN or more) ends the reception at once,
// wherever it comes: status 1, the message, the file closed, no abort sent
// back, and no wait for the watchdog (the test runs in real time, where the
// first time-out is 20 s away).
TEST_P(ZmodemReceivePeerCancel, EndsAtOnce) {
  const auto& [c, cancel] = GetParam();
  start();
  Bytes data = patternBytes(3000, 21);
  switch (c.when) {
    case Moment::beforeTheSenderSpoke:
      break;
    case Moment::afterZrqinit:
      send(hexHeader(ZRQINIT, 0u));
      EXPECT_EQ(answer(), kFirstZrinit);
      break;
    case Moment::fileOpen:
      EXPECT_EQ(offer("f.bin", data.size()), kZrposZero);
      break;
    case Moment::insideASubpacket: {
      EXPECT_EQ(offer("f.bin", data.size()), kZrposZero);
      send(join({binHeader(ZDATA, 0u), subpacket(Bytes(data.begin(), data.begin() + 1024), 'i')}));
      Bytes cut = subpacket(Bytes(data.begin() + 1024, data.begin() + 2048), 'i');
      send(Bytes(cut.begin(), cut.begin() + 500));
      break;
    }
    case Moment::betweenFiles:
      EXPECT_EQ(offer("f.bin", 5), kZrposZero);
      send(join({binHeader(ZDATA, 0u), subpacket(text("hello"), 'h'), hexHeader(ZEOF, 5u)}));
      EXPECT_EQ(answer(), kLaterZrinit);
      break;
  }
  // The cancel comes once the receiver has read what stands before it.
  ASSERT_TRUE(test::waitUntil([&] { return pty_.unread() == 0; }));
  send(cancel.bytes);
  waitForEnd(5000);
  expectEndedByThePeersCancel();
  EXPECT_LT(longestCanRun(answer()), 2u) << "no abort goes back to a sender that cancelled";
  if (c.when == Moment::insideASubpacket) {
    EXPECT_EQ(readBytes(work_ / "f.bin"), Bytes(data.begin(), data.begin() + 1024));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ZmodemReceivePeerCancel,
    ::testing::Combine(::testing::Values(PeerCancelCase{"BeforeTheSenderSpoke", Moment::beforeTheSenderSpoke},
                                         PeerCancelCase{"AfterZrqinit", Moment::afterZrqinit},
                                         PeerCancelCase{"FileOpen", Moment::fileOpen},
                                         PeerCancelCase{"InsideASubpacket", Moment::insideASubpacket},
                                         PeerCancelCase{"BetweenFiles", Moment::betweenFiles}),
                       ::testing::ValuesIn(cancelForms())),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

TEST_F(ZmodemReceive, LostSubpacketIsAskedForAtEachTimeout) {
  platform::setTimeScale(20);
  start();
  ASSERT_EQ(offer("f.bin", 20), kZrposZero);
  // The frame's data never comes: the cut-short subpacket is asked for, and
  // again at the watchdog's time-out.
  send(binHeader(ZDATA, 0u));
  Bytes one = hexHeader(ZRPOS, 0u);
  // Reads an exact length because answer() would stop at the quiet spell between the two requests.
  EXPECT_EQ(pty_.read(2 * one.size(), 3000), join({one, one}));
  Bytes data = patternBytes(20, 15);
  send(join({binHeader(ZDATA, 0u), subpacket(data, 'h'), hexHeader(ZEOF, 20u)}));
  EXPECT_EQ(answer(), kLaterZrinit);
  finish();
  EXPECT_EQ(readBytes(work_ / "f.bin"), data);
}

// finish() cannot be used here, since it sends the "OO" whose absence is being tested.
TEST_F(ZmodemReceive, CompletesWhenTheClosingBytesDoNotCome) {
  platform::setTimeScale(10);
  start();
  send(hexHeader(ZRQINIT, 0u));
  EXPECT_EQ(answer(), kFirstZrinit);
  send(hexHeader(ZFIN, 0u));
  EXPECT_EQ(answer(), kZfin);
  waitForEnd();
  EXPECT_EQ(GetXferStatus(0), XferStatusComplete);
}

TEST_F(ZmodemReceive, FailedWriteStopsTheTransferNamingTheFile) {
  // By default this signal kills the process when a file passes the size limit. Ignored, it lets
  // the write fail with an error that the library can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The first 1024 bytes fit and the second 1024 cross the limit at 1500. Just the soft limit is
  // lowered, so it can be raised again without special rights.
  small.rlim_cur = 1500;
  setrlimit(RLIMIT_FSIZE, &small);
  start();
  ASSERT_EQ(offer("f.bin", 2048), kZrposZero);
  Bytes data = patternBytes(2048, 16);
  send(join({binHeader(ZDATA, 0u), subpacket(Bytes(data.begin(), data.begin() + 1024), 'i'),
             subpacket(Bytes(data.begin() + 1024, data.end()), 'k')}));
  waitForEnd();
  // The limit holds for the whole process, so it is lifted before the checks, which may write
  // output of their own.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(answer(), Bytes(16, 0x18)) << "no ZACK for data that was not stored";
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  std::string path = (work_ / "f.bin").string();
  EXPECT_EQ(test::feedback(0), "Can not write to file " + path + "; the transfer is stopped.");
}

// How other senders stream: headers and subpackets with 32-bit check values
// (whatever our ZRINIT offered), subpackets of up to 8 KiB, and frames that
// ask for answers on the way.
struct SenderStyle {
  const char* name;
  bool crc32;
  std::size_t subpacket;
  // The frame end of each subpacket but the last (ZCRCE); cycled.
  const char* ends;
};

void PrintTo(const SenderStyle& s, std::ostream* os) { *os << s.name; }

class ZmodemReceiveFrom : public ZmodemReceive, public ::testing::WithParamInterface<SenderStyle> {};

TEST_P(ZmodemReceiveFrom, OtherSendersArriveWhole) {
  const SenderStyle& style = GetParam();
  auto header = [&](int type, std::array<std::uint8_t, 4> b) {
    return style.crc32 ? bin32Header(type, b) : binHeader(type, b);
  };
  auto sub = [&](const Bytes& d, char end) { return style.crc32 ? subpacket32(d, end) : subpacket(d, end); };
  const Bytes data = patternBytes(5 * style.subpacket + 123, 31);
  start();
  send(join({text("rz\r"), hexHeader(ZRQINIT, 0u)}));
  EXPECT_EQ(answer(), kFirstZrinit);
  send(join({header(ZFILE, {0, 0, 0, 1}), sub(info("f.bin", data.size()), 'k')}));
  ASSERT_EQ(answer(), kZrposZero);
  std::size_t at = 0;
  Bytes out = header(ZDATA, posBytes(0));
  Bytes expected;
  for (std::size_t i = 0; at < data.size(); ++i) {
    std::size_t n = std::min(style.subpacket, data.size() - at);
    char end = at + n == data.size() ? 'h' : style.ends[i % std::strlen(style.ends)];
    out = join({out, sub(Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)), end)});
    at += n;
    if (end == 'j' || end == 'k') expected = join({expected, hexHeader(ZACK, static_cast<std::uint32_t>(at))});
    if (end == 'k') {
      // The frame ends: its answer, then a new one.
      send(out);
      EXPECT_EQ(answer(), expected) << "after " << at << " bytes";
      out = header(ZDATA, posBytes(static_cast<std::uint32_t>(at)));
      expected.clear();
    }
  }
  send(join({out, hexHeader(ZEOF, static_cast<std::uint32_t>(data.size()))}));
  EXPECT_EQ(answer(), join({expected, kLaterZrinit}));
  finish();
  EXPECT_EQ(readBytes(work_ / "f.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, ZmodemReceiveFrom,
    ::testing::Values(SenderStyle{"Crc32Streaming1024", true, 1024, "i"},
                      SenderStyle{"Crc32AcknowledgedEvery2048", true, 2048, "j"},
                      SenderStyle{"Crc16WindowOf4096", false, 4096, "ik"},
                      SenderStyle{"Crc16Streaming8192", false, 8192, "i"},
                      SenderStyle{"Crc32MixOf8192", true, 8192, "jkij"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sender that begins the frame again and again at the count, with data
// that never arrive whole (here a subpacket longer than any receiver takes):
// bytes keep coming, but no progress. The reception ends at the watchdog's
// sixth flag after the last progress, with the abort and a message that
// says why, not never.
TEST_F(ZmodemReceive, SenderWhoseDataNeverArriveWholeEndsWithinTheWatchdogsTime) {
  platform::setTimeScale(50);
  start();
  ASSERT_EQ(offer("f.bin", 20000), kZrposZero);
  const Bytes frame = join({binHeader(ZDATA, 0u), subpacket(patternBytes(kZmodemMaxSubpacket + 1, 3), 'i')});
  auto began = std::chrono::steady_clock::now();
  Bytes answers;
  while (GetXferStatus(0) != XferStatusFailed &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
    send(frame);
    Bytes got = answer(20);
    answers.insert(answers.end(), got.begin(), got.end());
  }
  auto took = std::chrono::steady_clock::now() - began;
  waitForEnd();
  EXPECT_EQ(GetXferStatus(0), XferStatusFailed);
  // 120 s of engine time at most: 2.4 s here, and room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(test::feedback(0),
            "Nothing arrived whole from the ZModem sender for two minutes, though it was asked again for the data; "
            "the transfer is stopped.");
  Bytes rest = answer();
  answers.insert(answers.end(), rest.begin(), rest.end());
  EXPECT_GE(longestCanRun(answers), 16u) << "the abort";
}

// The modification time a sender gives after the size (octal) is the
// received file's once it is whole; without one, or with one that is 0 or
// cannot be read, the file keeps the time it was written.
TEST_F(ZmodemReceive, TheSendersDateGoesToTheWholeFile) {
  struct DateCase {
    const char* name;
    const char* facts;  // after the name and NUL
    std::int64_t modified;  // 0: the time of reception
  };
  const DateCase cases[] = {
      {"DateAndMode", "5 1234567 100644", 01234567},
      {"DateOnly", "5 7346545000", 1000000000},
      {"SizeOnly", "5", 0},
      {"ZeroDate", "5 0 100644", 0},
      {"DateThatCannotBeRead", "5 12x4 100644", 0},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    send(join({text("rz\r"), hexHeader(ZRQINIT, 0u)}));
    EXPECT_EQ(answer(), kFirstZrinit);
    Bytes offered = join({text("f.bin"), Bytes{0}, text(c.facts), Bytes{0}});
    send(join({binHeader(ZFILE, {0, 0, 0, 1}), subpacket(offered, 'k')}));
    ASSERT_EQ(answer(), kZrposZero);
    send(join({binHeader(ZDATA, 0u), subpacket(text("hello"), 'h'), hexHeader(ZEOF, 5u)}));
    EXPECT_EQ(answer(), kLaterZrinit);
    finish();
    struct stat st {};
    ASSERT_EQ(stat((work_ / "f.bin").c_str(), &st), 0);
    if (c.modified != 0) {
      EXPECT_EQ(st.st_mtime, c.modified);
    } else {
      EXPECT_LE(std::abs(st.st_mtime - std::time(nullptr)), 5) << "the time of reception";
    }
    EXPECT_EQ(readBytes(work_ / "f.bin"), text("hello"));
  }
}

}  // namespace
}  // namespace quillon
