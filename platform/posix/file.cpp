/*
 * Implements whole-file operations directly on descriptors. An open call fills a File with a
 * descriptor and an open flag; most later calls check that flag first, so on a closed file they
 * fail or move nothing instead of touching a stale descriptor. Reads and writes share one loop
 * that hides short transfers and interrupted calls.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::platform {

bool pathExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool folderExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
// Leaves file untouched on failure. An open interrupted by a signal is simply retried, and
// O_CLOEXEC keeps the descriptor out of programs the process starts.
bool openWith(File& file, const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  file.fd = fd;
  file.open = true;
  return true;
}
}  // namespace

bool openForRead(File& file, const char* path) {
  if (!openWith(file, path, O_RDONLY)) return false;
  struct stat st;
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // folders and devices are no files to send
    closeFile(file);
    return false;
  }
  return true;
}

bool createForWrite(File& file, const char* path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link's
  // target is never truncated.
  return openWith(file, path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
}

std::int64_t fileSize(File& file) {
  struct stat st;
  if (!file.open || fstat(file.fd, &st) != 0) return -1;
  return st.st_size;
}

std::int64_t modifiedTime(File& file) {
  struct stat st;
  if (!file.open || fstat(file.fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtime);
}

std::int32_t fileMode(File& file) {
  struct stat st;
  if (!file.open || fstat(file.fd, &st) != 0) return -1;
  return static_cast<std::int32_t>(st.st_mode);
}

bool setModifiedTime(File& file, std::int64_t seconds) {
  if (!file.open) return false;
  // The access time stays as it is.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return futimens(file.fd, times) == 0;
}

bool seekTo(File& file, std::uint32_t offset) {
  return file.open && lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool truncateTo(File& file, std::uint32_t size) {
  if (!file.open) return false;
  int r;
  do {
    r = ftruncate(file.fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  // ftruncate leaves the file position alone. Cutting 100 written bytes to 40 without the seek
  // would put the next write at 100, behind a gap of 60 zero bytes.
  return r == 0 && seekTo(file, size);
}

namespace {
// Repeats a read or write until count bytes moved, the end, or a failure.
template <typename Step>
std::int32_t whole(File& file, std::int32_t count, Step step) {
  if (!file.open || count <= 0) return 0;
  std::int32_t done = 0;
  while (done < count) {
    // With count 100 and a first step of 60, the next asks for 40 at offset 60.
    ssize_t n = step(done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<std::int32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}
}  // namespace

std::int32_t readFile(File& file, void* buffer, std::int32_t count) {
  return whole(file, count, [&](std::int32_t at, size_t n) {
    return read(file.fd, static_cast<char*>(buffer) + at, n);
  });
}

std::int32_t writeFile(File& file, const void* data, std::int32_t count) {
  return whole(file, count, [&](std::int32_t at, size_t n) {
    return write(file.fd, static_cast<const char*>(data) + at, n);
  });
}

// Resetting both fields makes a second close harmless.
void closeFile(File& file) {
  if (file.open) close(file.fd);
  file.open = false;
  file.fd = -1;
}

bool removeFile(const char* path) { return unlink(path) == 0; }

bool isReservedDeviceName(const char*) { return false; }

}  // namespace quillon::platform
