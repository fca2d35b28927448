// The outcome of each file of a send: complete, skipped by the receiver,
// failed, or not sent, from what the library shows between looks.
#pragma once

#include <string>
#include <vector>

#include "files.h"
#include "progress.h"

namespace quillon::cli {

class ProgressView;

// One entry of the upload list as the tool gave it to the library.
struct SentFile {
  std::string path;  // as the user named it
  std::string name;  // the list entry (the name within the folder)
  long long size = 0;
};

// A file counts as complete when its count reached its size before the next
// file began; a file that began and was left short of that was skipped by
// the receiver. Looks sample the library, so a file may begin and end
// between two of them: for such a file the system's record of the library's
// reads of it decides (a file the receiver skipped is opened and closed
// without a byte read).
class SendLog {
 public:
  explicit SendLog(std::vector<SentFile> files);
  SendLog(const SendLog&) = delete;
  SendLog& operator=(const SendLog&) = delete;

  // Starts watching the files' reads; call it after the tool's own checks
  // of the files and before the transfer starts.
  void watchReads();
  // After each look: the files that ended are reported to view.
  void look(const Snapshot& s, ProgressView& view);
  // After the transfer ended with status (6 or 1; interrupted: stopped).
  void finish(const Snapshot& last, bool interrupted, ProgressView& view);

  // The names of the files the receiver skipped, in order.
  std::vector<std::string> skipped() const;

 private:
  struct Entry {
    SentFile file;
    bool seen = false;
    bool reached = false;    // its count reached its size
    bool confirmed = false;  // and the library said the file was done
    long long bytes = -1;  // the most a look showed
    bool opened = false;   // the library opened it (watched)
    bool read = false;     // and read from it (watched)
    bool reported = false;
    const char* outcome = "";
  };

  void readEvents();
  // Index of the entry named name at or after from; -1 when none.
  int find(const std::string& name, int from) const;
  void leave(int index, ProgressView& view);
  void report(int index, const char* outcome, ProgressView& view);

  std::vector<Entry> entries_;
  int current_ = -1;        // the entry the last look showed
  std::string lastSettled_;  // the name of the last settled look
  ReadWatch watch_;
  int lastOpened_ = -1;
};

}  // namespace quillon::cli
