#include "inbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common.h"

namespace quillon::cli {
namespace {

constexpr char kPrivatePattern[] = "/.quillon-XXXXXX";
constexpr char kPartSuffix[] = ".part";

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

long long sizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Moves from to to unless to exists; errno EEXIST when it does.
bool moveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link cannot replace either.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  if (errno != EPERM) return false;
  if (exists(to)) {
    errno = EEXIST;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

// Moves from to name in dir, or the first free numbered form of name;
// the name it got, or empty.
std::string moveToFreeName(const std::string& from, const std::string& dir, const std::string& name) {
  for (int n = 0; n < 10000; ++n) {
    std::string candidate = n == 0 ? name : numberedName(name, n);
    if (moveNoReplace(from, dir + "/" + candidate)) return candidate;
    if (errno != EEXIST && errno != EISDIR && errno != ENOTEMPTY) return {};
  }
  return {};
}

}  // namespace

std::string numberedName(const std::string& name, int n) {
  // The number goes before the last extension; a leading dot is no extension.
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return name + "." + std::to_string(n);
  return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

Inbox::~Inbox() {
  if (!private_.empty()) rmdir(private_.c_str());
}

bool Inbox::open(std::string& error) {
  std::string pattern = dir_ + kPrivatePattern;
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a folder for the transfer in " + dir_ + ": " + systemReason(errno);
    return false;
  }
  private_ = pattern;
  return true;
}

void Inbox::list() {
  listed_.clear();
  DIR* d = opendir(private_.c_str());
  if (d == nullptr) return;
  // In the order they were last written, which is the order they came in.
  std::vector<std::pair<timespec, std::string>> found;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (stat((private_ + "/" + name).c_str(), &st) == 0) found.emplace_back(st.st_mtim, name);
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  for (auto& f : found) listed_.push_back(std::move(f.second));
}

bool Inbox::listed(const std::string& name) const {
  return std::find(listed_.begin(), listed_.end(), name) != listed_.end();
}

void Inbox::look(const Snapshot& s, ProgressView& view) {
  if (s.settled && !s.file.empty() && s.size > 0) sizes_[s.file] = s.size;
  // The status was read after the listing and the name after the status.
  // A file begins before its status says so, and the files come one after
  // the other: while the library is busy with one, every other file listed
  // before it was already complete.
  if (s.status == kStatusFileBegun || s.status == kStatusProgress) {
    for (const auto& name : listed_) {
      if (name != s.file) keep(name, true, view);
    }
    if (s.settled) inProgress_ = s.file;
  } else if (s.status == kStatusFileDone && s.settled && s.file == inProgress_ && listed(s.file)) {
    // Shown in progress before and done now: it is closed and whole.
    keep(s.file, true, view);
    inProgress_.clear();
  }
}

void Inbox::finish(bool complete, const Snapshot& last, ProgressView& view) {
  list();
  for (const auto& name : listed_) keep(name, complete || name != last.file, view);
}

void Inbox::keep(const std::string& name, bool whole, ProgressView& view) {
  std::string from = private_ + "/" + name;
  std::string target = dir_ + "/" + name;
  FileReport r;
  r.file = name;
  r.bytes = sizeOf(from);
  auto size = sizes_.find(name);
  if (size != sizes_.end()) r.size = size->second;
  r.outcome = whole ? "complete" : "failed";
  auto refuse = [&] {
    unlink(from.c_str());
    r.outcome = "refused";
    ++refused_;
    view.note(name + " exists in " + dir_ + "; the received file is not kept (--protect)");
    view.file(r);
  };
  if (policy_ == Collision::protect && exists(target)) return refuse();
  if (!whole) {
    r.savedAs = moveToFreeName(from, dir_, name + kPartSuffix);
    if (!r.savedAs.empty()) view.note(name + " is incomplete; the part received is kept as " + r.savedAs);
  } else if (policy_ == Collision::overwrite && rename(from.c_str(), target.c_str()) == 0) {
    r.savedAs = name;
  } else if (policy_ == Collision::protect) {
    if (moveNoReplace(from, target)) {
      r.savedAs = name;
    } else if (errno == EEXIST) {
      return refuse();  // it came meanwhile
    }
  } else {
    r.savedAs = moveToFreeName(from, dir_, name);
    if (!r.savedAs.empty() && r.savedAs != name) {
      view.note(name + " exists in " + dir_ + "; the received file is kept as " + r.savedAs);
    }
  }
  if (r.savedAs.empty()) view.note(name + " cannot be moved into " + dir_ + ": " + systemReason(errno));
  view.file(r);
}

void Inbox::close(ProgressView& view) {
  if (private_.empty()) return;
  if (rmdir(private_.c_str()) != 0 && errno != ENOENT) {
    view.note("files that could not be moved stay in " + private_);
  }
  private_.clear();
}

std::string Inbox::writeTrouble() const {
  std::string folder = private_.empty() ? dir_ : private_;
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0) return systemReason(ENOSPC);
  // Try a write as the library would make it.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  char block[4096] = {};
  ssize_t n = write(fd, block, sizeof block);
  int error = errno;
  if (n == static_cast<ssize_t>(sizeof block) && fsync(fd) != 0) {
    error = errno;
    n = -1;
  }
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof block) ? std::string() : systemReason(error);
}

}  // namespace quillon::cli
