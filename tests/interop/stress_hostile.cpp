// Hostile peers against the receiver of every protocol: a scripted far end
// that streams garbage, or frames that look valid but carry absurd lengths,
// positions and names. The receiver must not crash, must create nothing
// outside its folder, and must end with status 1 within its time-outs once
// the peer falls silent.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "quillon_test/temp_dir.hpp"
#include "support/pty_pair.h"
#include "engine/kermit_peer.h"
#include "engine/zmodem_peer.h"
#include "interop/stress_common.h"

namespace quillon::test::stress {
namespace {

// Builds, for each protocol, a list of named scripts of hostile frames and plays them through a
// pseudo-terminal at a receiving channel. The lists are built twice: allCases keeps just each
// script's name and index, and the test body builds the list again with its own temporary folder
// and picks by that index. The number and order of scripts must therefore not depend on the path
// passed in. Each test sends its frames in a cycle for a short while, falls silent, then checks
// the transfer's end state and what was created on disk.
constexpr int kChannel = 2;
// Nothing here waits on a real peer, so engine time may run very fast.
constexpr std::uint32_t kScale = 200;          // the 120-second give-up in 0.6 s
constexpr auto kHostileFor = 300ms;            // a minute of engine time
// Counted from the start of the sending, not from the moment the peer falls silent.
constexpr auto kEndWithin = kHostileFor + 5s;  // the give-up, and room for a loaded machine

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// --- XModem family --------------------------------------------------------

std::uint16_t crc16(const Bytes& data) { return zpeer::crc16(data); }

// A block as a sender of the family frames it; data padded to size.
Bytes block(std::uint8_t number, Bytes data, bool crc, std::size_t size) {
  // Longer data would be cut here, so callers pick a size that holds it. The padding is part of
  // what the CRC or sum covers; the three leading bytes are not.
  data.resize(size, 0x1A);
  Bytes b{static_cast<std::uint8_t>(size == 1024 ? 0x02 : 0x01), number, static_cast<std::uint8_t>(255 - number)};
  b.insert(b.end(), data.begin(), data.end());
  if (crc) {
    std::uint16_t c = crc16(data);
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    b.push_back(static_cast<std::uint8_t>(c));
  } else {
    // The sum keeps its low 8 bits: 128 times 'a' (97) is 12416, or 0x3080, and 0x80 is sent.
    unsigned sum = 0;
    for (auto v : data) sum += v;
    b.push_back(static_cast<std::uint8_t>(sum));
  }
  return b;
}

// YModem block 0 data: name, NUL, then what follows it.
Bytes header(const std::string& name, const std::string& rest) {
  // header("ok.bin", "300") gives 10 bytes: the name, its NUL and three digits. No second NUL is
  // added, so in a block the digits are followed directly by 0x1A padding.
  Bytes d = text(name);
  d.push_back(0);
  Bytes r = text(rest);
  d.insert(d.end(), r.begin(), r.end());
  return d;
}

// One hostile script: frames sent in turn, over and over, while the
// receiver runs.
struct Script {
  // Becomes part of the test's name, so it must be letters and digits, and unique within its
  // protocol.
  std::string name;
  std::vector<Bytes> frames;
};

std::vector<Script> xmodemScripts(int protocol, const fs::path& outside) {
  bool crc = protocol != 0;
  std::size_t shortBlock = protocol == 2 ? 1024 : 128;
  Bytes first = block(1, Bytes(shortBlock, 'a'), crc, shortBlock);
  std::vector<Script> s;
  if (protocol >= 3) {
    struct Named {
      const char* what;
      std::string name;
    };
    // Resolved from the work folder, the two "../" names land directly in its parent, as the
    // absolute one does when outside is the test's root; the directory check at the end of the
    // test looks there.
    for (const Named& n :
         {Named{"EscapingName", "../escaped.bin"}, Named{"AbsoluteName", (outside / "absolute.bin").string()},
          Named{"DotDot", ".."}, Named{"Dot", "."}, Named{"NestedEscape", "sub/../../escaped2.bin"},
          Named{"DriveAndBackslashes", "c:\\..\\escaped3.bin"}, Named{"LongName", std::string(300, 'n')}}) {
      // The 300-character name with its NUL and 24 more characters makes 325 bytes, so it goes in
      // a 1024-byte block; short names fit in 128.
      Bytes d = header(n.name, "99999999999999999999 0 0");
      s.push_back({n.what, {block(0, d, true, d.size() > 128 ? 1024 : 128), first}});
    }
    s.push_back({"NegativeSize", {block(0, header("negative.bin", "-5"), true, 128), first}});
    s.push_back({"SizeBeyond32Bits", {block(0, header("big.bin", "4294967296"), true, 128), first}});
    s.push_back({"NameWithoutEnd", {block(0, Bytes(1024, 'x'), true, 1024), first}});
    // From here on the YModem scripts open with a sound header instead of data block 1. The
    // scripts above have copied the old value already, so this must stay below them.
    first = block(0, header("ok.bin", "300"), true, 128);
  }
  s.push_back({"OutOfSequence", {first, block(200, Bytes(128, 'c'), crc, 128)}});
  s.push_back({"SameBlockOverAndOver", {first}});
  s.push_back({"LongBlockWhereShortAsked", {first, block(2, Bytes(1024, 'b'), crc, 1024)}});
  // The complement of 5 would be 0xFA. Only two data bytes follow, so the next frame's bytes
  // arrive where the rest of the block was due.
  s.push_back({"WrongComplementCutShort", {first, {0x01, 0x05, 0x05, 'e', 'e'}}});
  // A sound start of a 1024-byte block 2 (255 - 2 is 0xFD) with no data behind it.
  s.push_back({"HeaderAlone", {first, {0x02, 0x02, 0xFD}}});
  s.push_back({"HalfACancel", {first, {0x18, 0x18}}});
  return s;
}

// Joined parts go out in one write, while separate frames of a script have a random pause between
// them.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes zfile(const Bytes& info) { return joined({zpeer::binHeader(zpeer::ZFILE, 0u), zpeer::subpacket(info, 'k')}); }

std::vector<Script> zmodemScripts(const fs::path& outside) {
  using namespace zpeer;
  Bytes init = hexHeader(ZRQINIT, 0u);
  Bytes ok = zfile(header("ok.bin", "2000 0 0"));
  Bytes data = joined({binHeader(ZDATA, 0u), subpacket(Bytes(900, 'q'), 'g'), subpacket(Bytes(10, 'r'), 'h')});
  std::vector<Script> s;
  struct Named {
    const char* what;
    std::string name;
  };
  for (const Named& n :
       {Named{"EscapingName", "../escaped.bin"}, Named{"AbsoluteName", (outside / "absolute.bin").string()},
        Named{"DotDot", ".."}, Named{"EmptyName", ""}, Named{"LongName", std::string(400, 'n')}}) {
    s.push_back({n.what, {init, zfile(header(n.name, "99999999999 0 0"))}});
  }
  s.push_back({"AbsurdSize", {init, zfile(header("ok.bin", "-1 77777777777777 0")), data}});
  s.push_back({"InformationWithoutEnd", {init, zfile(Bytes(3000, 'y'))}});
  // The position wraps past 32 bits inside the subpacket: 256 bytes from 0xFFFFFF00 reach 0, and
  // 500 bytes end at 244.
  s.push_back({"DataFarAhead", {init, ok, joined({binHeader(ZDATA, 0xFFFFFF00u), subpacket(Bytes(500, 'p'), 'g')})}});
  s.push_back({"OverlongSubpacket", {init, ok, joined({binHeader(ZDATA, 0u), subpacket(Bytes(6000, 's'), 'g')})}});
  // As signed 32-bit numbers the two positions are the largest value and -1.
  s.push_back({"EndOfFileFarAhead", {init, ok, data, hexHeader(ZEOF, 0x7FFFFFFFu), hexHeader(ZEOF, 0xFFFFFFFFu)}});
  // 910 is the 900 and 10 bytes that data carries, so the end position agrees with them; what
  // lacks is the file offer.
  s.push_back({"DataWithoutFile", {init, data, hexHeader(ZEOF, 910u)}});
  s.push_back({"ThirtyTwoBitHeader", {init, Bytes{'*', 0x18, 'C', 4, 0, 0, 0, 0, 1, 2, 3, 4}}});
  Bytes damaged = ok;
  // A binary header starts with '*', 0x18, 'A' and the type, so index 4 is the first position
  // byte, and the flipped bit no longer matches the CRC.
  damaged[4] ^= 1;
  s.push_back({"DamagedHeaders", {init, damaged, hexHeader(ZRPOS, 0xFFFFFFFFu), Bytes(3, 0x18)}});
  return s;
}

Bytes kbytes(char type, int seq, const std::string& data) { return text(kpacket(type, seq, data)); }

std::vector<Script> kermitScripts(const fs::path& outside) {
  // Kermit sends numbers as the character 32 above them: '~' asks for packets of up to 94, '*' is
  // a 10-second time-out, '-' makes carriage return (13) the end of line.
  Bytes init = kbytes('S', 0, "~* @-#Y1~");
  Bytes ok = kbytes('F', 1, "ok.bin");
  std::vector<Script> s;
  // The longest packets, a long time-out, 94 pads, DEL as end of line, odd
  // prefixes and a 13-field tail.
  s.push_back({"AbsurdSendInit",
               {kbytes('S', 0, std::string("~~~") + '\x3f' + "\x7f#Y1~\x7f\x7f~~"), ok, kbytes('D', 2, "abc")}});
  struct Named {
    const char* what;
    std::string name;
  };
  for (const Named& n : {Named{"EscapingName", "../escaped.bin"},
                         Named{"AbsoluteName", (outside / "absolute.bin").string()}, Named{"DotDot", ".."},
                         Named{"NestedEscape", "sub/../../escaped2.bin"}, Named{"LongName", std::string(90, 'n')}}) {
    s.push_back({n.what, {init, kbytes('F', 1, n.name)}});
  }
  s.push_back({"EndsInsideAControlPrefix", {init, ok, kbytes('D', 2, "#")}});
  s.push_back({"EndsInsideARepeatPrefix", {init, ok, kbytes('D', 2, "~")}});
  // "~~#@" means 94 NULs: repeat prefix, count '~' (126 - 32), then a quoted control character.
  // "~~&" is 94 ampersands in the same way.
  s.push_back({"HugeRepeatCounts", {init, ok, kbytes('D', 2, "~~#@~~&~~~"), kbytes('D', 3, std::string(90, '#'))}});
  s.push_back({"SequenceFarAhead", {init, ok, kbytes('D', 40, "abc"), kbytes('Z', 41, "")}});
  // The length character 0x21 stands for 1, yet a packet's sequence, type and check alone need 3.
  s.push_back({"LengthBelowThree", {init, ok, text("\x01\x21 D\x2a\r")}});
  // A space as length announces the extended form, where "~~" means 94 * 95 + 94 = 9024 bytes;
  // only 200 follow. The literal is split after \x22 because the D would otherwise be read as
  // another hex digit.
  s.push_back({"ExtendedLength",
               {init, ok,
                text("\x01 \x22"
                     "D~~_" +
                     std::string(200, 'z') + "\r")}});
  s.push_back({"TextWithoutMark", {init, text(std::string(500, 'T'))}});
  return s;
}

std::vector<Script> scriptsFor(int protocol, const fs::path& outside) {
  std::vector<Script> s = protocol <= 4   ? xmodemScripts(protocol, outside)
                          : protocol == 5 ? zmodemScripts(outside)
                                          : kermitScripts(outside);
  s.push_back({"Garbage", {}});  // random bytes instead of frames
  return s;
}

// --- The test ---------------------------------------------------------------

struct HostileCase {
  ProtocolInfo protocol;
  // Index into scriptsFor(protocol.code, ...).
  std::size_t script;
  std::string name;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostileCase> allCases() {
  std::vector<HostileCase> cases;
  for (const ProtocolInfo& p : kProtocols) {
    // The path is a placeholder, since no test's folder exists yet and the frames built here are
    // dropped.
    auto scripts = scriptsFor(p.code, "/outside");
    for (std::size_t i = 0; i < scripts.size(); ++i) cases.push_back({p, i, p.name + scripts[i].name});
  }
  return cases;
}

class HostilePeer : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override { platform::setTimeScale(kScale); }
  void TearDown() override {
    // The transfer is stopped and the port closed before the time scale goes back to 1 for later
    // tests; root outlives both calls.
    XferStop(kChannel);
    ClosePort(kChannel);
    platform::setTimeScale(1);
  }
  TempDir root{"quillon-hostile"};
};

TEST_P(HostilePeer, ReceiverEndsWithStatus1AndStaysInItsFolder) {
  const HostileCase& c = GetParam();
  const int protocol = c.protocol.code;
  fs::path work = root.subdir("work");
  PtyPair pty;
  ASSERT_EQ(openChannel(kChannel, pty.portName()), "");
  startReceiver(kChannel, protocol, work, "download.bin");

  // Must be a copy: the list of scripts is a temporary, and a reference into it would dangle.
  const std::vector<Bytes> frames = scriptsFor(protocol, root.path())[c.script].frames;
  // A fixed seed per case, such as 302 for protocol 3 and script 2, repeats the same random series
  // in each run, though timing decides how much of it is used.
  std::mt19937 rng(static_cast<unsigned>(protocol * 100 + c.script));
  auto began = std::chrono::steady_clock::now();
  std::size_t next = 0;
  while (std::chrono::steady_clock::now() - began < kHostileFor && busy(kChannel)) {
    if (frames.empty()) {
      Bytes burst(std::uniform_int_distribution<std::size_t>(1, 600)(rng));
      for (auto& b : burst) b = static_cast<std::uint8_t>(rng());
      pty.write(burst);
    } else {
      pty.write(frames[next++ % frames.size()]);
    }
    // Takes away what the receiver has said, so that its replies do not pile up unread.
    pty.drain(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 8)(rng)));
  }

  // The peer falls silent and keeps reading what the receiver says.
  while (busy(kChannel) && std::chrono::steady_clock::now() - began < kEndWithin) pty.drain(20);
  EXPECT_FALSE(busy(kChannel)) << "still running " << kEndWithin.count() << " ms after the start";
  EXPECT_EQ(GetXferStatus(kChannel), XferStatusFailed);
  EXPECT_NE(feedback(kChannel), "");

  // Nothing beside the folder, and nothing but plain files in it.
  for (const auto& e : fs::directory_iterator(root.path())) {
    EXPECT_EQ(e.path().filename(), "work") << "created outside the folder: " << e.path();
  }
  // A partial download may remain here. Together the two checks rule out subfolders, even empty
  // ones.
  for (const auto& e : fs::recursive_directory_iterator(work)) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    EXPECT_EQ(e.path().parent_path(), work) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePeer, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillon::test::stress
