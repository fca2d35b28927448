// The library's XModem family against lrzsz through the line simulator, in
// both directions, for every family member and the sizes around the block
// boundaries.
#include <sys/stat.h>

#include <optional>

#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"
#include "tests/interop/xmodem_common.h"

namespace quillon::test {
namespace {

struct Variant {
  const char* name;
  int protocol;
  bool libraryUploads;
  std::vector<std::string> (*peer)(const std::vector<std::string>& names);
  // rx keeps XModem's padding: the block size the library's sender ends up
  // using, 0 when the file arrives as it was.
  std::size_t paddedTo;
  int protocolAfter;
};

std::vector<std::string> rxChecksum(const std::vector<std::string>& n) { return lrzsz::xmodemReceive(n[0], false); }
std::vector<std::string> rxCrc(const std::vector<std::string>& n) { return lrzsz::xmodemReceive(n[0], true); }
std::vector<std::string> rb(const std::vector<std::string>&) { return lrzsz::ymodemReceive(); }
std::vector<std::string> sx(const std::vector<std::string>& n) { return lrzsz::xmodemSend(n[0], false); }
std::vector<std::string> sx1k(const std::vector<std::string>& n) { return lrzsz::xmodemSend(n[0], true); }
std::vector<std::string> sb(const std::vector<std::string>& n) { return lrzsz::ymodemSend(n); }

const Variant kVariants[] = {
    {"ToRxChecksum", 0, true, rxChecksum, 128, 0},
    {"ToRxCrc", 1, true, rxCrc, 128, 1},
    {"ToRx1K", 2, true, rxCrc, 1024, 2},
    {"XmodemToRxCrcBecomes1K", 0, true, rxCrc, 1024, 2},
    // rx -b asks for the checksum with NAK: CRC falls back to plain XModem,
    // 1K keeps its blocks with the checksum.
    {"XmodemCrcToRxChecksum", 1, true, rxChecksum, 128, 1},
    {"Xmodem1KToRxChecksum", 2, true, rxChecksum, 1024, 2},
    {"ToRb", 3, true, rb, 0, 3},
    {"YmodemGToRbBecomesYmodem", 4, true, rb, 0, 3},
    {"FromSxChecksum", 0, false, sx, 0, 0},
    {"FromSxCrc", 1, false, sx, 0, 1},
    {"FromSx1K", 2, false, sx1k, 0, 2},
    {"FromSb", 3, false, sb, 0, 3},
    {"FromSbStreaming", 4, false, sb, 0, 4},
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class LrzszTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"sx", "rx", "sb", "rb"}) {
      if (!findProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
  }
  void TearDown() override {
    XferStop(0);
    ClosePort(0);
  }

  // Runs one transfer between channel 0 and an lrzsz program, the sender
  // first; files go from one folder to the other.
  void run(const Variant& v, const std::vector<std::string>& names, const std::vector<Bytes>& contents,
           const LineSimOptions& options = {}, bool viaSocketPair = true, const std::vector<std::int64_t>& dates = {}) {
    lib = dir.subdir("library");
    peerDir = dir.subdir("peer");
    fs::path from = v.libraryUploads ? lib : peerDir;
    for (std::size_t i = 0; i < names.size(); ++i) {
      writeFile(from / names[i], contents[i]);
      if (i < dates.size()) {
        auto date = std::chrono::sys_seconds{std::chrono::seconds{dates[i]}};
        fs::last_write_time(from / names[i], fs::file_time_type::clock::from_sys(date));
      }
    }
    LineSim line(options);
    ASSERT_EQ(openOn(0, line.portA()), "");
    PeerOptions peerOptions = lrzsz::peer(v.peer(names), line.pathB(), peerDir, dir / "peer.log");
    peerOptions.timeout = 60s;
    peerOptions.viaSocketPair = viaSocketPair;
    std::optional<PeerProcess> peer;
    if (v.libraryUploads) {
      startUpload(0, v.protocol, lib, names);
      peer.emplace(peerOptions);
    } else {
      peer.emplace(peerOptions);
      startDownload(0, v.protocol, lib, names[0]);
    }
    ASSERT_TRUE(waitEnd(0, 60s));
    std::optional<int> peerExit = peer->wait(30s);
    EXPECT_EQ(GetXferStatus(0), XferStatusComplete) << feedback(0) << "\n" << peer->logText();
    EXPECT_EQ(peerExit, 0) << peer->logText();
    EXPECT_EQ(channelTable().channels[0].xferSettings.protocol, v.protocolAfter);
  }

  TempDir dir{"quillon-xm"};
  fs::path lib;
  fs::path peerDir;
};

using SizeCase = std::tuple<Variant, std::size_t>;

class LrzszFile : public LrzszTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(LrzszFile, ArrivesByteIdentical) {
  const auto& [v, size] = GetParam();
  Bytes content = isBatch(v.protocol) ? randomBytes(size, size + 1) : xmodemContent(size, size + 1);
  run(v, {"data.bin"}, {content});
  fs::path to = v.libraryUploads ? peerDir : lib;
  Bytes expected = v.paddedTo ? withPadding(content, paddedLength(size, v.paddedTo)) : content;
  EXPECT_TRUE(bytesEqual(expected, readFile(to / "data.bin")));
}

INSTANTIATE_TEST_SUITE_P(Sizes, LrzszFile,
                         ::testing::Combine(::testing::ValuesIn(kVariants),
                                            ::testing::Values(0, 1, 127, 128, 129, 1023, 1024, 1025, 100 * 1024)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

class LrzszBatch : public LrzszTest, public ::testing::WithParamInterface<Variant> {};

// Each file also keeps its date (to the second): each has one long past.
TEST_P(LrzszBatch, ThreeFilesArriveWithTheirNamesAndDates) {
  const Variant& v = GetParam();
  std::vector<std::string> names{"one.bin", "two words.txt", "three.dat"};
  std::vector<Bytes> contents{randomBytes(1500, 1), randomBytes(1, 2), randomBytes(4096, 3)};
  run(v, names, contents, {}, true, {1000000000, 1100000000, 1200000000});
  fs::path to = v.libraryUploads ? peerDir : lib;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(bytesEqual(contents[i], readFile(to / names[i]))) << names[i];
    struct stat st {};
    ASSERT_EQ(::stat((to / names[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000 + 100000000 * static_cast<std::int64_t>(i)) << names[i] << ": its date";
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, LrzszBatch,
                         ::testing::Values(kVariants[6], kVariants[7], kVariants[11], kVariants[12]),
                         [](const auto& info) { return std::string(info.param.name); });

// One paced case: the line at 38400 baud is slower than the library writes.
TEST_F(LrzszTest, PacedYmodemAt38400Baud) {
  LineSimOptions options;
  options.baud = 38400;
  Bytes content = randomBytes(6000, 11);
  run(kVariants[6], {"paced.bin"}, {content}, options);
  EXPECT_TRUE(bytesEqual(content, readFile(peerDir / "paced.bin")));
}

// rb straight on the pty, where lrzsz's flush at exit often loses its last
// ACK, the one to the end-of-batch block: every file has been acknowledged
// by then, so the batch ends within seconds instead of at a 20 s flag
// (whose message would stay in the feedback text).
TEST_F(LrzszTest, BatchToRbOnAPtyEndsWithoutATimeout) {
  std::vector<std::string> names{"one.bin", "two.bin"};
  std::vector<Bytes> contents{randomBytes(3000, 4), randomBytes(200, 5)};
  run(kVariants[6], names, contents, {}, false);
  EXPECT_EQ(feedback(0), "");
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(bytesEqual(contents[i], readFile(peerDir / names[i]))) << names[i];
  }
}

}  // namespace
}  // namespace quillon::test
