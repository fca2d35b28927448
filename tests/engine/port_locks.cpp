// A port that another program holds is refused, as a Windows port is: by
// the lock on the device (flock) and by UUCP lock files, whose holder must
// still be alive; a port this library opens is locked the same way for the
// others, and let go at close.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "QuillonWin32.h"
#include "support/library.h"
#include "support/pty_pair.h"

namespace {

using quillon::test::feedback;
using quillon::test::openChannel;
using quillon::test::PtyPair;

// The folder the port layer looks in first.
std::string lockFolder() { return access("/var/lock", F_OK) == 0 ? "/var/lock" : "/run/lock"; }

bool canWriteLocks() { return access(lockFolder().c_str(), W_OK) == 0; }

// LCK..pts_N (the path below /dev, '/' made '_') and LCK..N (the base name).
std::string deviceForm(const PtyPair& pty) {
  std::string name = pty.portName();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return lockFolder() + "/LCK.." + name;
}
std::string baseForm(const PtyPair& pty) {
  std::string name = pty.portName();
  return lockFolder() + "/LCK.." + name.substr(name.rfind('/') + 1);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string pidText(int pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", pid);
  return text;
}

// A lock file written by the test, removed whatever happens.
class LockFile {
 public:
  LockFile(std::string path, const std::string& text, int ageSeconds = 0) : path_(std::move(path)) {
    std::ofstream(path_) << text;
    if (ageSeconds > 0) {
      timespec times[2];
      clock_gettime(CLOCK_REALTIME, &times[0]);
      times[0].tv_sec -= ageSeconds;
      times[1] = times[0];
      utimensat(AT_FDCWD, path_.c_str(), times, 0);
    }
  }
  ~LockFile() { unlink(path_.c_str()); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  std::string path_;
};

// A process that lives until the test ends it.
class LiveProcess {
 public:
  LiveProcess() {
    pid_ = fork();
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~LiveProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  int pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The PID of a process that has ended.
int deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A process that has ended but is not collected yet: its PID still answers.
class Zombie {
 public:
  Zombie() {
    pid_ = fork();
    if (pid_ == 0) _exit(0);
    // Ended, once waitid can see it without collecting it.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  ~Zombie() { waitpid(pid_, nullptr, 0); }
  Zombie(const Zombie&) = delete;
  Zombie& operator=(const Zombie&) = delete;
  int pid() const { return pid_; }

 private:
  pid_t pid_;
};

class PortLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canWriteLocks()) GTEST_SKIP() << lockFolder() << " takes no lock files here";
  }
  void TearDown() override {
    ClosePort(0);
    ClosePort(1);
  }
};

TEST_F(PortLocks, AnOpenPortHoldsALockFileNamingThisProcessUntilItCloses) {
  PtyPair pty;
  ASSERT_EQ(openChannel(0, pty.portName()), "");
  EXPECT_EQ(readText(deviceForm(pty)), pidText(getpid()));
  ClosePort(0);
  EXPECT_FALSE(exists(deviceForm(pty)));
}

TEST_F(PortLocks, ALiveHolderRefusesThePortAndADeadOneIsReplaced) {
  LiveProcess live;
  Zombie zombie;
  const int dead = deadPid();
  enum class Text { ascii, binary, empty };
  struct Case {
    const char* what;
    bool baseName;  // the lock file's form
    int pid;
    Text text;
    int ageSeconds;
    bool refused;
  };
  const Case cases[] = {
      {"a live holder", false, live.pid(), Text::ascii, 0, true},
      {"a live holder of the base-name form", true, live.pid(), Text::ascii, 0, true},
      {"a live holder of an old program (a binary PID)", false, live.pid(), Text::binary, 0, true},
      {"a dead holder", false, dead, Text::ascii, 0, false},
      {"a dead holder of the base-name form", true, dead, Text::ascii, 0, false},
      {"a holder that ended and is not yet collected", false, zombie.pid(), Text::ascii, 0, false},
      // The number of a holder that died was given to a later process.
      {"a PID that came round again", false, live.pid(), Text::ascii, 3600, false},
      {"a holder writing its lock right now", false, 0, Text::empty, 0, true},
      {"a lock left empty", false, 0, Text::empty, 60, false},
      {"a leftover of this process", false, getpid(), Text::ascii, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPair pty;
    std::string path = c.baseName ? baseForm(pty) : deviceForm(pty);
    std::string text;
    if (c.text == Text::ascii) text = pidText(c.pid);
    if (c.text == Text::binary) text.assign(reinterpret_cast<const char*>(&c.pid), sizeof c.pid);
    LockFile lock(path, text, c.ageSeconds);
    if (c.refused) {
      EXPECT_EQ(openChannel(0, pty.portName()), "Can not open port " + pty.portName());
      EXPECT_EQ(GetPortStatus(0), 0);
      EXPECT_EQ(readText(path), text) << "the holder's lock was touched";
      EXPECT_FALSE(c.baseName && exists(deviceForm(pty)));
    } else {
      EXPECT_EQ(openChannel(0, pty.portName()), "");
      // The stale one is gone; this process's own is in the device form.
      EXPECT_FALSE(c.baseName && exists(path));
      EXPECT_EQ(readText(deviceForm(pty)), pidText(getpid()));
      ClosePort(0);
      EXPECT_FALSE(exists(deviceForm(pty)));
    }
  }
}

TEST_F(PortLocks, ALockOnTheDeviceRefusesThePort) {
  PtyPair pty;
  int holder = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(openChannel(0, pty.portName()), "Can not open port " + pty.portName());
  EXPECT_FALSE(exists(deviceForm(pty)));
  flock(holder, LOCK_UN);
  EXPECT_EQ(openChannel(0, pty.portName()), "");
  close(holder);
}

TEST_F(PortLocks, TwoChannelsCannotHoldOnePort) {
  PtyPair pty;
  ASSERT_EQ(openChannel(0, pty.portName()), "");
  EXPECT_EQ(openChannel(1, pty.portName()), "Can not open port " + pty.portName());
  // The refusal leaves the holder's lock as it was.
  EXPECT_EQ(readText(deviceForm(pty)), pidText(getpid()));
  ClosePort(0);
  EXPECT_EQ(openChannel(1, pty.portName()), "");
}

}  // namespace
