// Download folders that refuse what a full disk or a read-only folder
// refuses. The tests run as root, for whom permission bits stop nothing, so
// the refusal comes from the kernel: a small tmpfs or a read-only bind
// mount, both in a mount namespace of this test process alone (they vanish
// with it), or, where mounts are not allowed, a file-size limit or the
// immutable attribute.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quillon::test {

// Mounts made from here on are this process's own. Must run before the test
// starts a thread (the kernel refuses a multi-threaded caller).
inline bool privateMounts() {
  static const bool entered =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// A folder where no more than about `bytes` can be written. How it does so
// is in how().
class FullDiskFolder {
 public:
  FullDiskFolder(const std::filesystem::path& dir, std::size_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::string options = "size=" + std::to_string(bytes);
    if (privateMounts() && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
      how_ = "a tmpfs of " + std::to_string(bytes) + " bytes";
      return;
    }
    // No mounts here: a limit on the size of any file this process writes,
    // with the signal that would kill it ignored, so a write past it fails.
    if (getrlimit(RLIMIT_FSIZE, &saved_) == 0) {
      rlimit lower = saved_;
      lower.rlim_cur = bytes;
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &lower) == 0) {
        limited_ = true;
        how_ = "a file-size limit of " + std::to_string(bytes) + " bytes";
      }
    }
  }
  ~FullDiskFolder() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (limited_) setrlimit(RLIMIT_FSIZE, &saved_);
  }
  FullDiskFolder(const FullDiskFolder&) = delete;
  FullDiskFolder& operator=(const FullDiskFolder&) = delete;

  bool ready() const { return mounted_ || limited_; }
  // With a file-size limit every file is limited, not the folder's total.
  bool perFile() const { return limited_; }
  const std::string& how() const { return how_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  bool limited_ = false;
  rlimit saved_{};
  std::string how_ = "nothing (neither a mount nor a file-size limit is allowed here)";
};

// A folder in which no file can be created, even by root.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (privateMounts() && mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
        mounted_ = true;
        how_ = "a read-only bind mount";
        return;
      }
      umount2(dir.c_str(), MNT_DETACH);
    }
    if (setImmutable(true)) {
      immutable_ = true;
      how_ = "the immutable attribute";
    }
  }
  ~ReadOnlyFolder() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (immutable_) setImmutable(false);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool ready() const { return mounted_ || immutable_; }
  const std::string& how() const { return how_; }

 private:
  bool setImmutable(bool on) {
    int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  bool mounted_ = false;
  bool immutable_ = false;
  std::string how_ = "nothing (neither a bind mount nor the immutable attribute is allowed here)";
};

}  // namespace quillon::test
