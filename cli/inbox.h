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

class Inbox {
 public:
  Inbox(std::string dir, Collision policy) : dir_(std::move(dir)), policy_(policy) {}
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Makes the private folder; false with the reason when it cannot.
  bool open(std::string& error);
  // The private folder (inside the folder, so a move is a rename).
  const std::string& privateFolder() const { return private_; }

  // Each look: list(), then the library's snapshot, then look(). A file
  // other than the one the library works on is complete once a look shows
  // the library busy with that other one.
  void list();
  void look(const Snapshot& s, ProgressView& view);
  // After the transfer ended: a complete batch is moved out whole; else the
  // file the library worked on last is partial (name.part).
  void finish(bool complete, const Snapshot& last, ProgressView& view);
  // Removes the private folder; says so when files had to stay in it.
  void close(ProgressView& view);

  int refused() const { return refused_; }
  // Why the folder's file system refuses writes ("no space left on
  // device"), as the system says when the tool tries; empty when it takes them.
  std::string writeTrouble() const;

 private:
  void keep(const std::string& name, bool whole, ProgressView& view);
  bool listed(const std::string& name) const;

  std::string dir_;
  Collision policy_;
  std::string private_;
  std::vector<std::string> listed_;
  std::string inProgress_;  // the file a settled look showed the library writing
  std::map<std::string, long long> sizes_;  // as the sender announced them (0: not told)
  int reported_ = 0;  // files reported so far: the next one's index is one more
  int refused_ = 0;
};

}  // namespace quillon::cli
