// A whole receiving routine over the fake line: the fuzzer's bytes are all
// the sender ever says, a line that runs dry ends the routine through the
// sixth time-out, and the files go to a folder of the run's own that is
// emptied after every input.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fake_line.h"
#include "platform/file.h"

namespace quillon::fuzzing {

class ReceiveFolder {
 public:
  ReceiveFolder() {
    char pattern[] = "/tmp/quillon-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) __builtin_trap();
    path_ = pattern;
  }
  ~ReceiveFolder() {
    empty(0);
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // Removes every file, trapping on anything that is not a regular file or
  // holds more than limit bytes (limit 0: no check).
  void empty(std::uint64_t limit) {
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr) __builtin_trap();
    while (dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string file = path_ + "/" + e->d_name;
      struct stat st;
      if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) __builtin_trap();
      if (limit > 0 && static_cast<std::uint64_t>(st.st_size) > limit) __builtin_trap();
      unlink(file.c_str());
    }
    closedir(dir);
  }

 private:
  std::string path_;
};

// Channel 0 set up as the worker sets it before a download routine runs.
inline Channel& downloadChannel(const ReceiveFolder& folder, std::uint8_t protocol, const char* dstName) {
  Channel& ch = freshChannel();
  giveUpWhenDry(true);
  ch.xferSettings.direction = 2;
  ch.xferSettings.protocol = protocol;
  copyText(ch.xferSettings.workDir, sizeof ch.xferSettings.workDir, folder.path().c_str());
  copyText(ch.xferSettings.dstFileName, sizeof ch.xferSettings.dstFileName, dstName);
  ch.xfer.busy.store(1);
  ch.xfer.xferStatus.store(2);
  ch.timeouts.timeoutTick.store(0);
  ch.timeouts.timeoutFlag.store(0);
  ch.progress.currentBytes.store(0);
  ch.progress.currentFileSize.store(0);
  ch.progress.fileSize = 0;
  return ch;
}

// What the worker does after the routine; the status must be a final or a
// running one, never a code outside the table.
inline void endDownload(Channel& ch) {
  platform::closeFile(ch.xfer.fileHandle);
  ch.xfer.busy.store(0);
  std::uint8_t status = ch.xfer.xferStatus.load();
  if (status < 1 || status > 6) __builtin_trap();
  if (ch.progress.currentBytes.load() < 0) __builtin_trap();
}

}  // namespace quillon::fuzzing
