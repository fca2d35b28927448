// Arguments that do not fit or name nothing usable, through the exports:
// texts longer than their fields, names with control characters and bytes
// above 0x7F, port names that are not ports, a folder that is a file. Each
// is refused or fails with a message and a status, and holds on to nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "quillon_test/files.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/library.h"
#include "support/pty_pair.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

int openDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// A text export and the field it stores into.
struct TextField {
  const char* what;
  std::function<int(const char*)> store;
  std::function<std::string()> stored;
  std::size_t capacity;
  const char* refusal;
};

TEST(LongText, IsRefusedWholeAndTheFieldKeepsItsValue) {
  Channel& ch = channelTable().channels[2];
  XferSetParam(2, XferUpload, XferProtocolYmodem);  // a batch protocol: the list takes more than one entry
  const TextField fields[] = {
      {"port name", [](const char* t) { return SetPortParam(2, t, 9600, 8, 0, 0, 0, 0, 0); },
       [&] { return std::string(ch.settings.portName); }, sizeof ch.settings.portName,
       "Port name is too long: at most 9 characters."},
      {"folder", [](const char* t) { return XferSetWorkDir(2, t); },
       [&] { return std::string(ch.xferSettings.workDir); }, sizeof ch.xferSettings.workDir,
       "The folder name is too long (at most 99 characters)."},
      {"upload name", [](const char* t) { return XferAddFile(2, t); },
       [&] {
         return ch.xferSettings.fileCount > 0 ? ch.xferSettings.fileList[ch.xferSettings.fileCount - 1] : std::string();
       },
       sizeof ch.xferSettings.fileList[0], "The file name is too long (at most 99 characters)."},
      {"download name", [](const char* t) { return XferSetDstFile(2, t); },
       [&] { return std::string(ch.xferSettings.dstFileName); }, sizeof ch.xferSettings.dstFileName,
       "The file name is too long (at most 99 characters)."},
  };
  for (const TextField& f : fields) {
    std::string fits(f.capacity - 1, 'a');
    ASSERT_EQ(f.store(fits.c_str()), 1) << f.what;
    EXPECT_EQ(f.stored(), fits) << f.what;
    int count = ch.xferSettings.fileCount;
    for (std::size_t length : {f.capacity, f.capacity + 1, 20 * f.capacity}) {
      std::string tooLong(length, 'b');
      EXPECT_EQ(f.store(tooLong.c_str()), 0) << f.what << " of " << length;
      EXPECT_EQ(feedback(2), f.refusal) << f.what << " of " << length;
      EXPECT_EQ(f.stored(), fits) << f.what << " of " << length;
      EXPECT_EQ(ch.xferSettings.fileCount, count) << f.what;
    }
  }
}

// A name the platform cannot open as a port: the open fails with the name,
// and the channel stays closed.
TEST(PortName, ThatNamesNoPortFailsToOpenAndHoldsNothing) {
  // A regular file reached through /dev: /dev/shm is a folder of files.
  std::string shmFile = "shm/q" + std::to_string(getpid() % 10000);
  writeFile("/dev/" + shmFile, Bytes{});
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } removeAfter{"/dev/" + shmFile};
  struct {
    const char* what;
    std::string name;
    std::string message;
  } cases[] = {
      {"missing", "nope9", "Can not open port nope9"},
      {"empty", "", "Can not open port "},
      {"directory", "shm", "Can not open port shm"},
      {"directory up the tree", "../tmp", "Can not open port ../tmp"},
      {"control characters", "pts/\x01\x1b", "Can not open port pts/\x01\x1b"},
      {"bytes above 0x7F", "pts/\xe4\xff", "Can not open port pts/\xe4\xff"},
      {"regular file", shmFile, "SetCommState() failed for port /dev/" + shmFile},
      {"null device", "null", "SetCommState() failed for port /dev/null"},
  };
  int before = openDescriptors();
  for (auto& c : cases) {
    ASSERT_EQ(SetPortParam(4, c.name.c_str(), 115200, 8, 0, 0, 0, 0, 0), 1) << c.what;
    EXPECT_EQ(OpenPort(4), 0) << c.what;
    EXPECT_EQ(feedback(4), c.message) << c.what;
    EXPECT_EQ(GetPortStatus(4), 0) << c.what;
    EXPECT_EQ(GetInputDataCount(4), 0) << c.what;
    EXPECT_EQ(XferStart(4), 0) << c.what;
    EXPECT_EQ(feedback(4), c.name + " is not open yet.") << c.what;
    EXPECT_EQ(GetXferStatus(4), XferStatusFailed) << c.what;
    EXPECT_EQ(ClosePort(4), 1) << c.what;
    EXPECT_EQ(openDescriptors(), before) << c.what << ": a descriptor stayed open";
  }
  EXPECT_EQ(fs::file_size("/dev/" + shmFile), 0u);
}

// A folder that is a file holds no file to send and takes none received.
TEST(Folder, ThatIsAFileIsRefusedAtTheStart) {
  PtyPair pty;
  TempDir dir("quillon-folder");
  fs::path file = dir / "plain";
  writeFile(file, Bytes{'x'});
  ASSERT_EQ(openChannel(5, pty.portName()), "");
  for (unsigned char direction : {1, 2}) {
    for (unsigned char protocol : {1, 3, 5, 6}) {
      XferSetParam(5, direction, protocol);
      ASSERT_EQ(XferSetWorkDir(5, file.c_str()), 1);
      XferClearAllFiles(5);
      XferAddFile(5, "a.bin");
      XferSetDstFile(5, "a.bin");
      EXPECT_EQ(XferStart(5), 0) << int(direction) << "/" << int(protocol);
      EXPECT_EQ(feedback(5), "The folder (" + file.string() + ") does not exist.")
          << int(direction) << "/" << int(protocol);
      EXPECT_EQ(GetXferStatus(5), XferStatusFailed);
    }
  }
  EXPECT_EQ(pty.drain(50).size(), 0u) << "nothing goes to the peer";
  ClosePort(5);
}

// Phone numbers the modem must never see: too long for the number's field,
// or holding characters a dial string cannot carry (a CR would end the dial
// command and start another).
TEST(PhoneNumber, ThatCanNotBeDialledIsRefusedBeforeTheModemHearsIt) {
  PtyPair modem;
  TempDir dir("quillon-modems");
  std::string text = "Desk modem = " + modem.portName() + "\n";
  writeFile(dir / "modems", Bytes(text.begin(), text.end()));
  setenv("QUILLON_MODEMS_FILE", (dir / "modems").c_str(), 1);
  ASSERT_EQ(InitTAPI(), 1);
  auto bytes = modem.read(5, 3000);
  ASSERT_EQ(std::string(bytes.begin(), bytes.end()), "ATE0\r");
  modem.write("\r\nOK\r\n", 6);
  ASSERT_EQ(SetPortParam(6, "", 115200, 8, 0, 0, 0, 1, 0), 1) << feedback(6);
  const std::string cases[] = {
      std::string(200, '5'),
      "555\rATH",
      "555\x01",
      "555\xe4",
  };
  for (const std::string& number : cases) {
    EXPECT_EQ(MakeCall(6, number.c_str()), 0) << number;
    EXPECT_EQ(feedback(6), "Can not dial out.") << number;
    GetLineStatus(6);
    EXPECT_EQ(modem.drain(100).size(), 0u) << number;
  }
  CloseTAPI();
}

// Names with control characters and bytes above 0x7F are names like any
// other: the folders and the files are found and made under them.
TEST(OddNames, FolderAndFileNamesWithControlAndHighBytesCarryAFile) {
  TempDir dir("quillon-odd");
  fs::path from = dir.subdir("s\x1b\xc3\xa9nd");
  fs::path to = dir.subdir("r\tcv\xe9");
  PtyPair pty;
  Bytes data = randomBytes(300, 4);
  data[127] = 'x';  // the received block keeps all its bytes: none is padding
  std::string sendName = "f\x7f\xff.bin";
  writeFile(from / sendName, data);
  ASSERT_EQ(openChannel(7, pty.portName()), "");
  XferSetParam(7, XferUpload, XferProtocolXmodemCrc);
  ASSERT_EQ(XferSetWorkDir(7, from.c_str()), 1);
  XferClearAllFiles(7);
  ASSERT_EQ(XferAddFile(7, sendName.c_str()), 1);
  ASSERT_EQ(XferStart(7), 1) << feedback(7);
  // The far end asks for CRC blocks and takes the first: the file was found.
  pty.write(Bytes{'C'});
  Bytes block = pty.read(133);
  ASSERT_EQ(block.size(), 133u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 128, block.begin() + 3));
  XferStop(7);

  XferSetParam(7, XferDownload, XferProtocolXmodemCrc);
  ASSERT_EQ(XferSetWorkDir(7, to.c_str()), 1);
  std::string dstName = "d\x01\xfe.bin";
  ASSERT_EQ(XferSetDstFile(7, dstName.c_str()), 1);
  ASSERT_EQ(XferStart(7), 1) << feedback(7);
  ASSERT_EQ(pty.read(1), Bytes{'C'});
  Bytes sent(block.begin(), block.end());
  sent[1] = 1;
  sent[2] = 254;
  pty.write(sent);
  EXPECT_EQ(pty.read(1), Bytes{0x06});
  pty.write(Bytes{0x04});
  EXPECT_EQ(pty.read(1), Bytes{0x15});  // the first EOT is doubted
  pty.write(Bytes{0x04});
  EXPECT_EQ(pty.read(1), Bytes{0x06});
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (GetXferStatus(7) != XferStatusComplete && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(GetXferStatus(7), XferStatusComplete) << feedback(7);
  EXPECT_TRUE(bytesEqual(Bytes(data.begin(), data.begin() + 128), readFile(to / dstName)));
  ClosePort(7);
}

}  // namespace
}  // namespace quillon::test
