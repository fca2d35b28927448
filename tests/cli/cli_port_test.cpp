// quillon and the ports other programs use: a port another program holds
// (by a lock on the device or by a UUCP lock file) is refused with the
// holder named, a stale lock file is replaced, a lock folder that is missing
// or takes no files is no reason to refuse, and --flow sets the flow
// control whatever an earlier program left on.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_support.h"
#include "pty_pair.h"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string lockFolder() { return access("/var/lock", F_OK) == 0 ? "/var/lock" : "/run/lock"; }

// The lock file the port layer writes for a pty: LCK..pts_N.
std::string lockPath(const PtyPair& pty) {
  std::string name = pty.portName();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return lockFolder() + "/LCK.." + name;
}

std::string pidText(int pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", pid);
  return text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the condition holds; false after five seconds.
template <typename Condition>
bool eventually(Condition holds) {
  for (int i = 0; i < 250; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whether someone holds a lock on the device (our own try is refused).
bool deviceLocked(const PtyPair& pty) {
  int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

// A pipe whose write end the test holds: a program reading it runs until
// the test lets go.
class HeldInput {
 public:
  HeldInput() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~HeldInput() { release(); }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  Streams streams() const { return Streams{fds_[0], -1}; }
  void release() {
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// quillon term on the pty with a line of input: 0 and the far end has the
// line when the port opened.
Result term(const fs::path& dir, const PtyPair& pty, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"term", "--port", pty.portName()};
  args.insert(args.end(), extra.begin(), extra.end());
  Process p(dir, args, std::string("ping"));
  auto status = p.wait(20s);
  return {status.value_or(-1), p.out(), p.err()};
}

bool farEndHeard(const PtyPair& pty, const std::string& text) {
  auto bytes = pty.read(text.size(), 2000);
  return std::string(bytes.begin(), bytes.end()) == text;
}

class CliPortLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(lockFolder().c_str(), W_OK) != 0) GTEST_SKIP() << lockFolder() << " takes no lock files here";
  }
  TempDir dir_{"quillon-cli"};
};

TEST_F(CliPortLocks, APortAnotherProgramHoldsIsRefusedAndTheHolderNamed) {
  struct Case {
    const char* what;
    const char* program;  // holds the port; empty: only a lock file of a live process
    std::vector<std::string> args;
    std::string said;     // after "is in use by another program: "
  };
  PtyPair pty;
  const std::string device = pty.path();
  const Case cases[] = {
      {"flock -x", "flock", {"-x", device, "cat"}, "flock (process PID) holds a lock on it"},
      // In a session of its own: picocom signals its whole process group as it ends.
      {"picocom", "setsid", {"picocom", "-q", device}, "picocom (process PID) holds a lock on it"},
      {"a second quillon", "", {"term", "--port", pty.portName()},
       "quillon (process PID) holds its lock file " + lockPath(pty)},
      {"a lock file of a live process", "sleep", {"60"}, "sleep (process PID) holds its lock file " + lockPath(pty)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string program = *c.program == '\0' ? std::string(QUILLON_CLI_PATH) : findProgram(c.program).value_or("");
    if (program.empty()) {
      ADD_FAILURE() << c.program << " is not installed (scripts/setup.sh installs it)";
      continue;
    }
    HeldInput input;
    Process holder(dir_.path(), c.args, std::nullopt, {}, program, {}, input.streams());
    bool byLockFile = std::string(c.program) == "sleep";
    if (byLockFile) std::ofstream(lockPath(pty)) << pidText(holder.pid());
    bool holding = eventually([&] { return deviceLocked(pty) || (byLockFile && fs::exists(lockPath(pty))); });
    ASSERT_TRUE(holding) << holder.err();

    Result r = term(dir_.path(), pty);
    EXPECT_EQ(r.status, 1) << r.err;
    std::string said = c.said;
    said.replace(said.find("PID"), 3, std::to_string(holder.pid()));
    EXPECT_TRUE(contains(r.err, "quillon: Can not open port " + pty.portName() + " (" + device +
                                    " is in use by another program: " + said + ")"))
        << r.err;
    // The holder's lock file, if it has one, is as it was.
    if (fs::exists(lockPath(pty))) {
      EXPECT_EQ(readText(lockPath(pty)), pidText(holder.pid()));
    }

    input.release();
    holder.signal(SIGTERM);
    holder.wait(5s);
    if (byLockFile) fs::remove(lockPath(pty));
    ASSERT_TRUE(eventually([&] { return !deviceLocked(pty) && !fs::exists(lockPath(pty)); })) << c.what;
    pty.drain();
  }
  // Once the others have let go, the port opens.
  Result r = term(dir_.path(), pty);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(farEndHeard(pty, "ping"));
}

TEST_F(CliPortLocks, AStaleLockFileIsReplacedAndRemovedAtTheEnd) {
  PtyPair pty;
  // A process that has ended.
  Process gone(dir_.path(), {}, std::nullopt, {}, *findProgram("true"));
  ASSERT_EQ(gone.wait(5s), 0);
  std::ofstream(lockPath(pty)) << pidText(gone.pid());
  // quillon, holding the port, has put its own in the stale one's place.
  HeldInput input;
  Process quillon(dir_.path(), {"term", "--port", pty.portName()}, std::nullopt, {}, QUILLON_CLI_PATH, {},
                  input.streams());
  ASSERT_TRUE(eventually([&] { return readText(lockPath(pty)) == pidText(quillon.pid()); })) << quillon.err();
  input.release();
  EXPECT_EQ(quillon.wait(10s), 0) << quillon.err();
  EXPECT_FALSE(fs::exists(lockPath(pty)));
}

// The lock folder in a mount namespace of the quillon run alone.
TEST_F(CliPortLocks, ALockFolderThatIsMissingOrTakesNoFilesIsNoReasonToRefuse) {
  if (geteuid() != 0 || !findProgram("unshare")) GTEST_SKIP() << "needs root for a mount of its own";
  struct Case {
    const char* what;
    const char* mount;
  };
  const Case cases[] = {
      {"missing", "mount -t tmpfs quillon-test /run"},
      {"read-only", "mount -t tmpfs -o mode=0555 quillon-test /run/lock && mount -o remount,ro /run/lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPair pty;
    std::string script = std::string(c.mount) + " && exec \"$@\"";
    Process p(dir_.path(), {"-m", "sh", "-c", script, "sh", QUILLON_CLI_PATH, "term", "--port", pty.portName()},
              std::string("ping"), {}, *findProgram("unshare"));
    auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value());
    if (contains(p.err(), "mount")) GTEST_SKIP() << "no tmpfs mount here: " << p.err();
    EXPECT_EQ(*status, 0) << p.err();
    EXPECT_TRUE(farEndHeard(pty, "ping"));
  }
}

// --- Flow control -----------------------------------------------------------

// The library's codes leave part of the port's flow settings as they were
// (0 all of them, 1 whether XON/XOFF is on): the tool sets the rest, so each
// --flow gives the same port whatever an earlier program left on it.
TEST(CliFlow, EachChoiceGivesItsSettingsWhateverThePortHad) {
  TempDir dir("quillon-cli");
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool rtsctsBefore, xonxoffBefore;
    bool rtscts, xonxoff;
  };
  const Case cases[] = {
      {"--flow none", {"--flow", "none"}, true, true, false, false},
      {"--flow keep", {"--flow", "keep"}, true, true, true, true},
      {"the default", {}, true, true, true, true},
      {"--flow xonxoff", {"--flow", "xonxoff"}, true, false, false, true},
      {"--flow rtscts", {"--flow", "rtscts"}, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPair pty;
    // As an earlier program left it.
    int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    if (c.rtsctsBefore) t.c_cflag |= CRTSCTS;
    if (c.xonxoffBefore) t.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    Result r = term(dir.path(), pty, c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(farEndHeard(pty, "ping"));
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonxoff);
  }
}

// --- What a refusal says ------------------------------------------------------

TEST(CliPortReasons, ADeviceThatIsNoSerialPortSaysSo) {
  TempDir dir("quillon-cli");
  Process p(dir.path(), {"term", "--port", "/dev/null"});
  auto status = p.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(contains(p.err(), "quillon: SetCommState() failed for port /dev/null (/dev/null is not a serial port: "
                                "it is no terminal device)"))
      << p.err();
}

}  // namespace
}  // namespace quillon::test
