// File names with control characters, bytes above 0x7F and Kermit's prefix
// characters through every batch protocol, the library sending to itself:
// the receiver makes the file under the name the sender announced (a Kermit
// file header carries it encoded like data). A name is never cut short or
// turned into another.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "platform/thread.h"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/library.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct NameCase {
  const char* what;
  int protocol;
  std::string name;
};

class OddBatchName : public ::testing::TestWithParam<NameCase> {
 protected:
  void TearDown() override {
    XferStop(0);
    XferStop(1);
    ClosePort(0);
    ClosePort(1);
    platform::setTimeScale(1);
  }
  TempDir dir{"quillon-oddnames"};
};

TEST_P(OddBatchName, ArrivesUnderTheSameName) {
  const NameCase& c = GetParam();
  fs::path from = dir.subdir("from");
  fs::path to = dir.subdir("to");
  Bytes data = randomBytes(5000, 3);
  writeFile(from / c.name, data);
  // A receiver left waiting for a header gives up after 120 engine seconds.
  platform::setTimeScale(20);
  LineSim line;
  ASSERT_EQ(openChannel(0, line.portA()), "");
  ASSERT_EQ(openChannel(1, line.portB()), "");
  XferSetParam(1, XferDownload, static_cast<unsigned char>(c.protocol));
  XferSetWorkDir(1, to.c_str());
  XferSetParam(0, XferUpload, static_cast<unsigned char>(c.protocol));
  XferSetWorkDir(0, from.c_str());
  XferClearAllFiles(0);
  ASSERT_EQ(XferAddFile(0, c.name.c_str()), 1);
  ASSERT_EQ(XferStart(1), 1) << feedback(1);
  ASSERT_EQ(XferStart(0), 1) << feedback(0);
  ASSERT_TRUE(transferEnded(0, 30s));
  ASSERT_TRUE(transferEnded(1, 30s));
  EXPECT_EQ(GetXferStatus(0), XferStatusComplete) << feedback(0);
  EXPECT_EQ(GetXferStatus(1), XferStatusComplete) << feedback(1);
  EXPECT_TRUE(bytesEqual(data, readFile(to / c.name)));
  char current[100];
  int length = 0;
  XferGetCurrFileName(1, current, &length);
  EXPECT_EQ(std::string(current, static_cast<std::size_t>(length)), c.name);
}

const NameCase kNames[] = {
    {"YModemHighBytes", 3, "caf\xc3\xa9 \xff.bin"},
    {"YModemControls", 3, "a\x01\x1b\x7f.bin"},
    {"ZModemHighBytes", 5, "caf\xc3\xa9 \xff.bin"},
    {"ZModemControls", 5, "a\x01\x1b\x7f.bin"},
    {"KermitHighBytes", 6, "caf\xc3\xa9 \xff.bin"},
    {"KermitControls", 6, "a\x01\x1b\x7f.bin"},
    {"KermitLineEnd", 6, "a\rb.bin"},
    {"KermitPrefixCharacters", 6, "a#b&c~d##.bin"},
};

INSTANTIATE_TEST_SUITE_P(Protocols, OddBatchName, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace quillon::test
