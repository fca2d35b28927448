#include "uucp_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quillon::platform::uucp {
namespace {

// The usual place first; on most systems both are one folder.
constexpr const char* kFolders[] = {"/var/lock", "/run/lock"};
constexpr int kFolderCount = 2;
constexpr char kPrefix[] = "LCK..";
// A lock file that names no process yet is being written; one that still
// names none after this long was left so.
constexpr time_t kBeingWrittenSeconds = 5;
// Slack between a process's start as the kernel counts it and the lock
// file's time, which come from two clocks.
constexpr double kClockSlackSeconds = 1.0;
// Both forms, for the path as given and for the device a link leads to.
constexpr int kMaxNames = 4;
constexpr std::size_t kNameSize = 112;

struct Names {
  char name[kMaxNames][kNameSize];
  int count = 0;
};

void addName(Names& names, const char* text) {
  if (names.count == kMaxNames || std::strlen(text) >= kNameSize) return;
  for (int i = 0; i < names.count; ++i) {
    if (std::strcmp(names.name[i], text) == 0) return;
  }
  std::snprintf(names.name[names.count++], kNameSize, "%s", text);
}

// LCK..pts_3 and LCK..3 for /dev/pts/3.
void addForms(Names& names, const char* devicePath) {
  const char* below = std::strncmp(devicePath, "/dev/", 5) == 0 ? devicePath + 5 : devicePath;
  while (*below == '/') ++below;
  if (*below == '\0') return;
  char text[kNameSize];
  int n = std::snprintf(text, sizeof text, "%s%s", kPrefix, below);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return;
  for (char* p = text + sizeof kPrefix - 1; *p; ++p) {
    if (*p == '/') *p = '_';
  }
  addName(names, text);
  const char* base = std::strrchr(below, '/');
  if (base != nullptr) {
    std::snprintf(text, sizeof text, "%s%s", kPrefix, base + 1);
    addName(names, text);
  }
}

// The first name is the one this process writes: that of the device itself
// when the path is a link to it.
Names lockNames(const char* devicePath) {
  Names names;
  char real[PATH_MAX];
  if (realpath(devicePath, real) != nullptr) addForms(names, real);
  addForms(names, devicePath);
  return names;
}

// The lock folders that exist, each once.
int lockFolders(const char* out[kFolderCount]) {
  int count = 0;
  struct stat seen[kFolderCount];
  for (const char* folder : kFolders) {
    struct stat st {};
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    bool again = false;
    for (int i = 0; i < count; ++i) again = again || (seen[i].st_dev == st.st_dev && seen[i].st_ino == st.st_ino);
    if (again) continue;
    seen[count] = st;
    out[count++] = folder;
  }
  return count;
}

bool joinName(char* out, const char* folder, const char* name) {
  int n = std::snprintf(out, kLockPathSize, "%s/%s", folder, name);
  return n > 0 && static_cast<std::size_t>(n) < kLockPathSize;
}

// The PID a lock file names: ten characters of ASCII (or, from old
// programs, the binary int); 0 when it names none.
int parsePid(const char* text, ssize_t length) {
  if (length == static_cast<ssize_t>(sizeof(int))) {
    bool ascii = true;
    for (ssize_t i = 0; i < length; ++i) {
      ascii = ascii && (text[i] == ' ' || text[i] == '\n' || (text[i] >= '0' && text[i] <= '9'));
    }
    if (!ascii) {
      int pid = 0;
      std::memcpy(&pid, text, sizeof pid);
      return pid > 0 ? pid : 0;
    }
  }
  ssize_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  long long pid = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + (text[i] - '0');
    if (pid > INT_MAX) return 0;
  }
  return static_cast<int>(pid);
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// What the system says of a process that kill() finds.
struct ProcessView {
  bool known = false;    // /proc could be read
  bool ended = false;    // a zombie: it has ended, its parent has not yet collected it
  double startWall = 0;  // when it started, on the wall clock
};

ProcessView lookAt(int pid) {
  ProcessView view;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return view;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return view;
  text[n] = '\0';
  // The command name may hold spaces and parentheses: fields count from its
  // last ')'. The state is field 3, the start field 22.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return view;
  ++p;
  while (*p == ' ') ++p;
  bool ended = *p == 'Z' || *p == 'X';
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(p, &end, 10);
  long perSecond = sysconf(_SC_CLK_TCK);
  timespec boot{}, wall{};
  if (end == p || perSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
      clock_gettime(CLOCK_REALTIME, &wall) != 0) {
    return view;
  }
  view.known = true;
  view.ended = ended;
  view.startWall = seconds(wall) - (seconds(boot) - static_cast<double>(ticks) / static_cast<double>(perSecond));
  return view;
}

enum class Found { none, stale, ours, live };

// What the lock file at path says; pid gets the PID it names.
Found inspect(const char* path, int& pid) {
  pid = 0;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A lock file that cannot even be read is no one's to remove.
    return errno == ENOENT || errno == ENOTDIR ? Found::none : Found::live;
  }
  char text[32];
  ssize_t n = read(fd, text, sizeof text);
  struct stat st {};
  bool dated = fstat(fd, &st) == 0;
  close(fd);
  pid = parsePid(text, n < 0 ? 0 : n);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (pid == 0) return dated && now.tv_sec - st.st_mtim.tv_sec > kBeingWrittenSeconds ? Found::stale : Found::live;
  if (pid == getpid()) return Found::ours;
  if (kill(pid, 0) != 0 && errno == ESRCH) return Found::stale;
  ProcessView holder = lookAt(pid);
  if (holder.known && holder.ended) return Found::stale;
  // The PID is in use, but perhaps by a process that started after the
  // lock was written: the holder died and its number came round again.
  if (dated && holder.known && holder.startWall > seconds(st.st_mtim) + kClockSlackSeconds) return Found::stale;
  return Found::live;
}

// Writes this process's lock at path; false with errno when it cannot.
bool writeOwn(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  bool written = write(fd, text, static_cast<std::size_t>(n)) == n;
  int error = errno;
  close(fd);
  if (!written) {
    unlink(path);
    errno = error;
  }
  return written;
}

void setHolder(Holder& holder, int pid, const char* path) {
  holder.pid = pid;
  std::snprintf(holder.path, sizeof holder.path, "%s", path);
}

// Looks at every lock file of the device in every folder; true, with the
// holder, at the first live one. With removeStale the stale ones, and this
// process's leftovers, are removed on the way.
bool anyLive(const Names& names, const char* const* folders, int folderCount, bool removeStale, Holder& holder) {
  char path[kLockPathSize];
  for (int f = 0; f < folderCount; ++f) {
    for (int i = 0; i < names.count; ++i) {
      int pid = 0;
      if (!joinName(path, folders[f], names.name[i])) continue;
      switch (inspect(path, pid)) {
        case Found::live: setHolder(holder, pid, path); return true;
        case Found::stale:
        case Found::ours:
          if (removeStale) unlink(path);
          break;
        case Found::none: break;
      }
    }
  }
  return false;
}

}  // namespace

bool findHolder(const char* devicePath, Holder& holder) noexcept {
  const char* folders[kFolderCount];
  int folderCount = lockFolders(folders);
  return anyLive(lockNames(devicePath), folders, folderCount, false, holder);
}

bool acquire(const char* devicePath, char* ownPath, Holder& holder) noexcept {
  ownPath[0] = '\0';
  Names names = lockNames(devicePath);
  if (names.count == 0) return true;
  const char* folders[kFolderCount];
  int folderCount = lockFolders(folders);
  if (anyLive(names, folders, folderCount, true, holder)) return false;
  char path[kLockPathSize];
  for (int f = 0; f < folderCount; ++f) {
    if (!joinName(path, folders[f], names.name[0])) continue;
    // Another program may write its lock between the look above and ours.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (writeOwn(path)) {
        std::snprintf(ownPath, kLockPathSize, "%s", path);
        return true;
      }
      if (errno != EEXIST) break;  // a folder that takes no files: the next one, or none
      int pid = 0;
      Found found = inspect(path, pid);
      if (found == Found::live) {
        setHolder(holder, pid, path);
        return false;
      }
      if (found != Found::none) unlink(path);
    }
  }
  return true;
}

void release(char* ownPath) noexcept {
  if (ownPath[0] == '\0') return;
  int fd = open(ownPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char text[32];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    // Only our own: a stale-lock check elsewhere may have replaced it.
    if (parsePid(text, n < 0 ? 0 : n) == getpid()) unlink(ownPath);
  }
  ownPath[0] = '\0';
}

}  // namespace quillon::platform::uucp
