#include "inbox.h"

#include <algorithm>

#include "common.h"
#include "files.h"
#include "quillon/feedback_texts.h"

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

std::string storedName(const std::string& received, bool foldCase) {
  if (!foldCase) return received;
  bool upper = false;
  for (unsigned char c : received) {
    if (c >= 'a' && c <= 'z') return received;
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (!upper) return received;
  std::string name = received;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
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
  listed_ = namesByArrival(private_);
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
      if (name != s.file) keep(name, Part::whole, view);
    }
    if (s.settled) inProgress_ = s.file;
  } else if (s.status == kStatusFileDone && s.settled && listed(s.file) &&
             (s.file == inProgress_ || !mayBeOpenHere(joinPath(private_, s.file)))) {
    // Its end was acknowledged: it is closed and whole, whatever becomes of
    // the batch after it. A file not seen in progress counts only once the
    // library has closed it: a status 5 read just before the next file's
    // status 3 goes with that next file's name.
    keep(s.file, Part::whole, view);
    inProgress_.clear();
  }
}

void Inbox::finish(bool complete, const Snapshot& last, ProgressView& view, bool diskFull) {
  list();
  for (const auto& name : listed_) {
    Part part = complete || name != last.file ? Part::whole : diskFull ? Part::removed : Part::partial;
    keep(name, part, view);
  }
}

void Inbox::keep(const std::string& name, Part part, ProgressView& view) {
  std::string stored = storedName(name, foldCase_);
  std::string from = joinPath(private_, name);
  std::string target = joinPath(dir_, stored);
  std::string why;
  FileReport r;
  r.index = ++reported_;
  r.file = name;
  r.bytes = fileSizeOf(from);
  auto size = sizes_.find(name);
  if (size != sizes_.end()) r.size = size->second;
  r.outcome = part == Part::whole ? "complete" : "failed";
  auto refuse = [&] {
    removeFile(from);
    r.outcome = "refused";
    ++refused_;
    view.note(stored + " exists in " + dir_ + "; the received file is not kept (--protect)");
    view.file(r);
  };
  if (part == Part::removed) {
    removeFile(from);
    view.note(target + " is incomplete: the disk is full, so the part received (" + std::to_string(r.bytes) +
              " bytes) was removed");
    view.file(r);
    return;
  }
  if (policy_ == Collision::protect && pathExists(target)) return refuse();
  if (part == Part::partial) {
    r.savedAs = moveToFreeName(from, dir_, stored + kPartSuffix, why);
    if (!r.savedAs.empty()) view.note(stored + " is incomplete; the part received is kept as " + r.savedAs);
  } else if (policy_ == Collision::overwrite && moveReplacing(from, target, why)) {
    r.savedAs = stored;
  } else if (policy_ == Collision::protect) {
    switch (moveNoReplace(from, target, why)) {
      case Move::done: r.savedAs = stored; break;
      case Move::taken: return refuse();  // it came meanwhile
      case Move::failed: break;
    }
  } else {
    r.savedAs = moveToFreeName(from, dir_, stored, why);
    if (!r.savedAs.empty() && r.savedAs != stored) {
      view.note(stored + " exists in " + dir_ + "; the received file is kept as " + r.savedAs);
    }
  }
  if (r.savedAs.empty()) view.note(stored + " cannot be moved into " + dir_ + ": " + why);
  if (part == Part::whole && !r.savedAs.empty()) kept_.push_back(r.savedAs);
  view.file(r);
}

std::string Inbox::inFolder(const std::string& text) const {
  std::string out = text;
  const std::string to = joinPath(dir_, "");
  // Kermit's receiver names the file as it came, without a folder.
  if (out.starts_with(texts::kCannotWriteFile)) {
    std::string name = out.substr(texts::kCannotWriteFile.size());
    if (!name.empty() && name.find_first_of("/\\") == std::string::npos) {
      return std::string(texts::kCannotWriteFile) + joinPath(dir_, storedName(name, foldCase_));
    }
  }
  for (const std::string* folder : {&libraryFolder_, &private_}) {
    if (folder->empty()) continue;
    const std::string from = joinPath(*folder, "");
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

void Inbox::close(ProgressView& view) {
  if (private_.empty()) return;
  std::string why;
  if (!removeEmptyFolder(private_, why)) view.note("files that could not be moved stay in " + private_);
  private_.clear();
}

std::string Inbox::writeTrouble(bool* full) const {
  return cli::writeTrouble(private_.empty() ? dir_ : private_, full);
}

}  // namespace quillon::cli
