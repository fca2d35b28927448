// Where a receive puts its files: the library writes into a private folder
// inside the chosen one, under the sender's names, and each file is moved
// out when it is known to be complete, so an existing file is never replaced
// by accident and a partial one never passes for whole.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "progress.h"

namespace quillon::cli {

// What to do with a received file whose name is taken in the folder.
enum class Collision {
  keepBoth,   // keep it under a free name: report.pdf -> report.1.pdf
  overwrite,  // replace the existing file (--overwrite)
  protect,    // do not keep the received one (--protect)
};

// "report.pdf", 1 -> "report.1.pdf"; "README", 2 -> "README.2".
std::string numberedName(const std::string& name, int n);

// The name a received file is stored under: as it came, or, with foldCase,
// in lower case when its ASCII letters are all upper case (C-Kermit's
// default names: A.BIN is stored as a.bin, only ASCII letters change).
std::string storedName(const std::string& received, bool foldCase);

class Inbox {
 public:
  // foldCase: names in upper case are stored in lower case (Kermit).
  Inbox(std::string dir, Collision policy, bool foldCase = false)
      : dir_(std::move(dir)), policy_(policy), foldCase_(foldCase) {}
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Makes the private folder; false with the reason when it cannot.
  bool open(std::string& error);
  // The private folder (inside the folder, so a move is a rename).
  const std::string& privateFolder() const { return private_; }

  // Each look: list(), then the library's snapshot, then look(). A file
  // other than the one the library works on is complete once a look shows
  // the library busy with that other one, and the current one once a look
  // shows its end acknowledged (status 5) and the library done with it.
  void list();
  void look(const Snapshot& s, ProgressView& view);
  // After the transfer ended: a complete batch is moved out whole; else the
  // file the library worked on last is partial (name.part), or removed when
  // diskFull (its part would only keep the disk full).
  void finish(bool complete, const Snapshot& last, ProgressView& view, bool diskFull = false);
  // Removes the private folder; says so when files had to stay in it.
  void close(ProgressView& view);

  int refused() const { return refused_; }
  // The names the complete files were kept under, in the order they came.
  const std::vector<std::string>& kept() const { return kept_; }
  // The private folder as the library was given it, when that is another
  // form of its path (the absolute one).
  void libraryFolder(const std::string& folder) { libraryFolder_ = folder; }
  // A text of the library that names a file in the private folder, naming
  // it in the folder instead.
  std::string inFolder(const std::string& text) const;
  // Why the folder's file system refuses writes ("no space left on
  // device"), as the system says when the tool tries; empty when it takes
  // them. full says whether the disk is full.
  std::string writeTrouble(bool* full = nullptr) const;

 private:
  enum class Part { whole, partial, removed };
  void keep(const std::string& name, Part part, ProgressView& view);
  bool listed(const std::string& name) const;

  std::string dir_;
  Collision policy_;
  bool foldCase_;
  std::vector<std::string> kept_;
  std::string private_;
  std::string libraryFolder_;
  std::vector<std::string> listed_;
  std::string inProgress_;  // the file a settled look showed the library writing
  std::map<std::string, long long> sizes_;  // as the sender announced them (0: not told)
  int reported_ = 0;  // files reported so far: the next one's index is one more
  int refused_ = 0;
};

}  // namespace quillon::cli
