#include "inbox.h"

#include <algorithm>

#include "common.h"
#include "files.h"

namespace quillon::cli {
namespace {

constexpr char kPrivateName[] = ".quillon";
constexpr char kPartSuffix[] = ".part";

// Moves from to name in dir, or the first free numbered form of name;
// the name it got, or empty with the reason.
std::string moveToFreeName(const std::string& from, const std::string& dir, const std::string& name,
                           std::string& why) {
  for (int n = 0; n < 10000; ++n) {
    std::string candidate = n == 0 ? name : numberedName(name, n);
    switch (moveNoReplace(from, joinPath(dir, candidate), why)) {
      case Move::done: return candidate;
      case Move::taken: continue;
      case Move::failed: return {};
    }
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
  std::string why;
  if (!private_.empty()) removeEmptyFolder(private_, why);
}

bool Inbox::open(std::string& error) {
  std::string why;
  private_ = makeUniqueFolder(dir_, kPrivateName, why);
  if (private_.empty()) {
    error = "cannot make a folder for the transfer in " + dir_ + ": " + why;
    return false;
  }
  return true;
}

void Inbox::list() {
  // In the order they were last written, which is the order they came in.
  listed_ = namesByWriteTime(private_);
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
  std::string from = joinPath(private_, name);
  std::string target = joinPath(dir_, name);
  std::string why;
  FileReport r;
  r.index = ++reported_;
  r.file = name;
  r.bytes = fileSizeOf(from);
  auto size = sizes_.find(name);
  if (size != sizes_.end()) r.size = size->second;
  r.outcome = whole ? "complete" : "failed";
  auto refuse = [&] {
    removeFile(from);
    r.outcome = "refused";
    ++refused_;
    view.note(name + " exists in " + dir_ + "; the received file is not kept (--protect)");
    view.file(r);
  };
  if (policy_ == Collision::protect && pathExists(target)) return refuse();
  if (!whole) {
    r.savedAs = moveToFreeName(from, dir_, name + kPartSuffix, why);
    if (!r.savedAs.empty()) view.note(name + " is incomplete; the part received is kept as " + r.savedAs);
  } else if (policy_ == Collision::overwrite && moveReplacing(from, target, why)) {
    r.savedAs = name;
  } else if (policy_ == Collision::protect) {
    switch (moveNoReplace(from, target, why)) {
      case Move::done: r.savedAs = name; break;
      case Move::taken: return refuse();  // it came meanwhile
      case Move::failed: break;
    }
  } else {
    r.savedAs = moveToFreeName(from, dir_, name, why);
    if (!r.savedAs.empty() && r.savedAs != name) {
      view.note(name + " exists in " + dir_ + "; the received file is kept as " + r.savedAs);
    }
  }
  if (r.savedAs.empty()) view.note(name + " cannot be moved into " + dir_ + ": " + why);
  view.file(r);
}

void Inbox::close(ProgressView& view) {
  if (private_.empty()) return;
  std::string why;
  if (!removeEmptyFolder(private_, why)) view.note("files that could not be moved stay in " + private_);
  private_.clear();
}

std::string Inbox::writeTrouble() const { return cli::writeTrouble(private_.empty() ? dir_ : private_); }

}  // namespace quillon::cli
