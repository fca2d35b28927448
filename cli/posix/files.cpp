// Files and folders on POSIX systems.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common.h"

namespace quillon::cli {
namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone; its name is
// still taken.
bool lexists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// "a/b.txt" gives "a" and "b.txt", "/b" gives "/" and "b", and a bare "b" gives "." and "b", so
// the folder part is never empty.
SplitPath splitPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string joinPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool leavesFolder(const std::string& name) { return name.find('/') != std::string::npos; }

bool pathExists(const std::string& path) { return lexists(path); }

// Follows links, unlike pathExists: a link to a folder counts as a folder.
bool folderExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares device and inode, so two hard links, or a link and its target, are the same file. If
// either path cannot be examined the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A folder that is too long gets a second chance through realpath, which may be shorter when the
// given path goes through links or "..". The result is nullopt if neither form fits in maxLength
// bytes.
std::optional<std::string> folderWithin(const std::string& folder, std::size_t maxLength) {
  if (folder.size() <= maxLength) return folder;
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) != nullptr && std::string(real).size() <= maxLength) return std::string(real);
  return std::nullopt;
}

// Opens the file instead of only examining it, so missing read permission shows up here. Type and
// size come from that same descriptor, not from a second look at the path.
std::optional<long long> readableSize(const std::string& path, std::string& why) {
  // Non-blocking, so that a named pipe in the list is refused, not waited on.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = systemReason(errno);
    return std::nullopt;
  }
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) {
    // When fstat itself failed, st is still all zero and the second text is used.
    why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
    return std::nullopt;
  }
  return static_cast<long long>(st.st_size);
}

long long fileSizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string makeUniqueFolder(const std::string& dir, const std::string& name, std::string& why) {
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  std::string pattern = joinPath(dir, name + "-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) {
    why = systemReason(errno);
    return {};
  }
  return pattern;
}

std::string makeTemporaryFolder(const std::string& name, std::string& why) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like one that is not set.
  return makeUniqueFolder(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", name, why);
}

bool makeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The error code is ignored; what counts is whether a folder is there at the end, so one that
  // already existed is a success.
  return folderExists(path);
}

bool removeEmptyFolder(const std::string& path, std::string& why) {
  // A folder that is already gone counts as removed.
  if (rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  why = systemReason(errno);
  return false;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0; }

// Makes the path absolute against the current folder without resolving links, and returns it
// unchanged when that fails.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

// The last change of each file's inode: its last write, or the date given
// to it once it was whole, and the files of a batch are taken one by one.
std::vector<std::string> namesByArrival(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  std::vector<std::pair<timespec, std::string>> found;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined, such as a link whose target is missing, is left out of the
    // list.
    if (stat(joinPath(folder, name).c_str(), &st) == 0) found.emplace_back(st.st_ctim, name);
  }
  closedir(d);
  // Seconds decide first, then nanoseconds. Files with equal times fall back to name order, which
  // keeps the result the same from run to run.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

// Returns taken when the target name is already in use, so a caller can tell that from other
// failures. It tries the kernel's no-replace rename, then a hard link, then a check followed by a
// plain rename; each next way is used only where the file system lacks the one before.
Move moveNoReplace(const std::string& from, const std::string& to, std::string& why) {
  auto result = [&](bool done) {
    if (done) return Move::done;
    why = systemReason(errno);
    return errno == EEXIST || errno == EISDIR || errno == ENOTEMPTY ? Move::taken : Move::failed;
  };
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Move::done;
  if (errno != EINVAL && errno != ENOSYS) return result(false);
  // A file system without the no-replace rename: a hard link cannot replace either.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return Move::done;
  }
  // EPERM is what link gives on a file system without hard links; other errors are final.
  if (errno != EPERM) return result(false);
  if (lexists(to)) {
    // lexists leaves no error behind, so errno is set by hand for result to turn into taken.
    errno = EEXIST;
    return result(false);
  }
  return result(rename(from.c_str(), to.c_str()) == 0);
}

bool moveReplacing(const std::string& from, const std::string& to, std::string& why) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  why = systemReason(errno);
  return false;
}

// Looks for the reason why writing in the folder fails; an empty string means that none was found.
// When full is given, it is set to true only for lack of space or an exhausted quota.
std::string writeTrouble(const std::string& folder, bool* full) {
  if (full != nullptr) *full = false;
  struct statvfs fs {};
  // f_bavail counts the blocks open to ordinary users, so it can be 0 while some remain reserved
  // for root.
  if (statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0) {
    if (full != nullptr) *full = true;
    return systemReason(ENOSPC);
  }
  // Try a write as the library would make it.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // The probe file could not be made, for instance where O_TMPFILE is not supported, so nothing is
  // reported.
  if (fd < 0) return {};
  char block[4096] = {};
  ssize_t n = write(fd, block, sizeof block);
  int error = errno;
  // Some file systems report a lack of space only when the data is flushed, so a complete write is
  // not yet proof.
  if (n == static_cast<ssize_t>(sizeof block) && fsync(fd) != 0) {
    error = errno;
    n = -1;
  }
  ::close(fd);
  if (n == static_cast<ssize_t>(sizeof block)) return {};
  if (full != nullptr) *full = error == ENOSPC || error == EDQUOT;
  return systemReason(error);
}

// Compares the file's device and inode with each descriptor this process has open. Whatever
// prevents the check gives true, so false means that the search ran and found no match.
bool mayBeOpenHere(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return true;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return true;
  int own = dirfd(d);
  bool open = false;
  while (dirent* entry = readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and ".." and the descriptor opendir itself uses to read this folder.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) open = true;
  }
  closedir(d);
  return open;
}

bool linkFile(const std::string& target, const std::string& link, std::string& why) {
  // A relative target would be resolved from the link's own folder, not the current one, so it is
  // made absolute first.
  if (symlink(absolutePath(target).c_str(), link.c_str()) == 0) return true;
  why = systemReason(errno);
  return false;
}

// An fd of -1 means that nothing is being watched, which is what active reports.
struct ReadWatch::State {
  int fd = -1;
  std::vector<int> watches;  // per path
};

ReadWatch::ReadWatch() : state_(std::make_unique<State>()) {}

ReadWatch::~ReadWatch() {
  if (state_->fd >= 0) close(state_->fd);
}

void ReadWatch::start(const std::vector<std::string>& paths) {
  State& s = *state_;
  s.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.fd < 0) return;
  for (const auto& path : paths) {
    int wd = inotify_add_watch(s.fd, path.c_str(), IN_OPEN | IN_ACCESS);
    if (wd < 0) {
      // Without every file watched, what passed unseen stays unknown.
      close(s.fd);
      s.fd = -1;
      s.watches.clear();
      return;
    }
    // One entry per path keeps the index equal to the position in paths. Two paths to the same
    // inode get the same descriptor from inotify.
    s.watches.push_back(wd);
  }
}

bool ReadWatch::active() const { return state_->fd >= 0; }

// Throws std::out_of_range for an index beyond the watches, which includes every index after a
// failed start.
int ReadWatch::watchOf(std::size_t index) const { return state_->watches.at(index); }

// Drains all events waiting now without blocking: the descriptor is non-blocking, so an empty
// queue ends the loop. Callers should look at active afterwards, since an overflow stops the watch
// and returns just the events read before it.
std::vector<ReadWatch::Event> ReadWatch::take() {
  State& s = *state_;
  std::vector<Event> events;
  if (s.fd < 0) return events;
  // The buffer is read through inotify_event pointers, so it needs that type's alignment.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(s.fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return events;
    }
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      // Records vary in size: len counts the bytes of the optional name after the fixed part.
      p += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: what they would have shown is not known.
        close(s.fd);
        s.fd = -1;
        return events;
      }
      events.push_back(Event{event->wd, (event->mask & IN_OPEN) != 0, (event->mask & IN_ACCESS) != 0});
    }
  }
}

}  // namespace quillon::cli
