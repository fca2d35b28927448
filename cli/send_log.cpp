#include "send_log.h"

#include <cstring>

#include "common.h"

namespace quillon::cli {
namespace {

constexpr char kComplete[] = "complete";
constexpr char kSkipped[] = "skipped";
constexpr char kFailed[] = "failed";
constexpr char kNotSent[] = "not sent";
constexpr char kUnknown[] = "unknown";

}  // namespace

SendLog::SendLog(std::vector<SentFile> files) {
  for (auto& f : files) entries_.push_back(Entry{std::move(f)});
}

void SendLog::watchReads() {
  std::vector<std::string> paths;
  for (const Entry& e : entries_) paths.push_back(e.file.path);
  watch_.start(paths);
}

void SendLog::readEvents() {
  for (const ReadWatch::Event& event : watch_.take()) {
    // The library opens the files in list order; the same file may be
    // listed twice, so an open belongs to the next entry of that file.
    if (event.opened) {
      for (int i = lastOpened_ + 1; i < static_cast<int>(entries_.size()); ++i) {
        if (watch_.watchOf(i) == event.watch) {
          entries_[i].opened = true;
          lastOpened_ = i;
          break;
        }
      }
    }
    if (event.read && lastOpened_ >= 0 && watch_.watchOf(lastOpened_) == event.watch) {
      entries_[lastOpened_].read = true;
    }
  }
}

int SendLog::find(const std::string& name, int from) const {
  for (int i = from < 0 ? 0 : from; i < static_cast<int>(entries_.size()); ++i) {
    if (entries_[i].file.name == name) return i;
  }
  return -1;
}

void SendLog::report(int index, const char* outcome, ProgressView& view) {
  Entry& e = entries_[index];
  if (e.reported) return;
  e.reported = true;
  e.outcome = outcome;
  FileReport r;
  r.index = index + 1;
  r.file = e.file.name;
  r.size = e.file.size;
  r.outcome = outcome;
  r.seen = e.seen;
  if (std::strcmp(outcome, kComplete) == 0) {
    r.bytes = e.file.size;
  } else if (std::strcmp(outcome, kNotSent) == 0) {
    r.bytes = 0;
  } else {
    r.bytes = e.bytes;
  }
  view.file(r);
}

// The next file began (or the batch ended) after this one.
void SendLog::leave(int index, ProgressView& view) {
  Entry& e = entries_[index];
  // Once its data moved, a file ends only whole or with the whole transfer;
  // a receiver refuses a file before its first byte.
  bool whole = e.reached || e.bytes > 0 || e.file.size == 0 || e.read;
  if (whole) {
    report(index, kComplete, view);
  } else if (watch_.active()) {
    // The system says whether the library read the file.
    report(index, kSkipped, view);
  } else {
    // Without that, a file whose data passed between two looks looks like
    // one the receiver skipped: the looks alone prove nothing either way.
    report(index, kUnknown, view);
  }
}

void SendLog::look(const Snapshot& s, ProgressView& view) {
  readEvents();
  int index = s.file.empty() ? -1 : find(s.file, current_);
  if (index >= 0 && index != current_) {
    for (int i = current_ < 0 ? 0 : current_; i < index; ++i) leave(i, view);
    current_ = index;
  }
  if (index >= 0 && index == current_) {
    Entry& e = entries_[index];
    e.seen = true;
    // The figures are this file's once a look before this one showed it
    // too: the library sets a new file's name just before its count.
    bool figuresAreItsOwn = s.settled && (s.file == lastSettled_ || s.status == kStatusComplete);
    if (figuresAreItsOwn) {
      if (s.bytes > e.bytes) e.bytes = s.bytes;
      if (s.bytes >= s.size || s.status == kStatusFileDone) e.reached = true;
      if (s.status == kStatusFileDone) e.confirmed = true;
    }
  }
  lastSettled_ = s.settled ? s.file : std::string();
}

void SendLog::finish(const Snapshot& last, bool interrupted, ProgressView& view) {
  look(last, view);
  readEvents();
  int count = static_cast<int>(entries_.size());
  int from = current_ < 0 ? 0 : current_;
  if (last.status == kStatusComplete && !interrupted) {
    for (int i = from; i < count; ++i) leave(i, view);
    return;
  }
  // The transfer ended at the file the library showed last.
  if (current_ >= 0) {
    report(current_, entries_[current_].confirmed ? kComplete : kFailed, view);
  }
  for (int i = from; i < count; ++i) report(i, kNotSent, view);
}

std::vector<std::string> SendLog::skipped() const {
  std::vector<std::string> names;
  for (const Entry& e : entries_) {
    if (std::strcmp(e.outcome, kSkipped) == 0) names.push_back(e.file.name);
  }
  return names;
}

}  // namespace quillon::cli
