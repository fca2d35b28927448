// Files and folders as the tool handles them beside the library: paths with
// the system's separator, the checks before a send, the moves of a receive
// and the watch on the files a send reads. cli/posix/files.cpp and
// cli/win32/files.cpp implement it. Paths are 8-bit texts as the library
// takes them (on Windows in the ANSI code page). Every call that can fail
// gives the system's reason as it reads inside a sentence ("no space left on
// device", "access is denied").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::cli {

// The folder and the name of a file's path; "." for a bare name.
struct SplitPath {
  std::string folder;
  std::string name;
};
SplitPath splitPath(const std::string& path);
std::string joinPath(const std::string& folder, const std::string& name);
// A name that would leave the folder it is put in (a separator, or on
// Windows a drive).
bool leavesFolder(const std::string& name);

bool pathExists(const std::string& path);
bool folderExists(const std::string& path);
// The two paths name one file or folder.
bool sameFile(const std::string& a, const std::string& b);
// The folder as a text of at most maxLength characters for the library: as
// given when it fits, else its absolute form (on Windows its short form)
// when that fits.
std::optional<std::string> folderWithin(const std::string& folder, std::size_t maxLength);
// Opens a file as the library will, before anything is sent; its size, or
// the reason it cannot be sent ("it is a folder").
std::optional<long long> readableSize(const std::string& path, std::string& why);

// -1 when it cannot be read.
long long fileSizeOf(const std::string& path);
// A new folder NAME-XXXXXX inside dir that only this run uses; empty with
// the reason when it cannot be made.
std::string makeUniqueFolder(const std::string& dir, const std::string& name, std::string& why);
// A new folder for the demo's files in the system's place for temporary files.
std::string makeTemporaryFolder(const std::string& name, std::string& why);
// Makes the folder and those above it that are missing.
bool makeFolders(const std::string& path);
// Removes an empty folder; true when it is gone (or was never there).
bool removeEmptyFolder(const std::string& path, std::string& why);
// Removes the folder with everything in it.
void removeTree(const std::string& path);
bool removeFile(const std::string& path);
std::string absolutePath(const std::string& path);
// The names in a folder in the order the files came in, first first. Not
// by their modification time: a received file takes the date its sender
// gave it.
std::vector<std::string> namesByArrival(const std::string& folder);

enum class Move { done, taken, failed };
// Moves a file to a path in the same file system unless something has that
// name (taken).
Move moveNoReplace(const std::string& from, const std::string& to, std::string& why);
// Moves a file over whatever file has the name.
bool moveReplacing(const std::string& from, const std::string& to, std::string& why);
// Why the folder's file system refuses writes, as the system says when the
// tool tries one; empty when it takes them. full, when given, says whether
// the reason is a full disk.
std::string writeTrouble(const std::string& folder, bool* full = nullptr);
// Whether this process (the library in it) may still have the file open:
// false only when the system says it does not.
bool mayBeOpenHere(const std::string& path);
// Makes link a name for the file target (a symbolic link, or on Windows a
// hard link where the system allows no symbolic one).
bool linkFile(const std::string& target, const std::string& link, std::string& why);

// Tells which files of a send list were opened and read, where the system
// can say (inotify on Linux); elsewhere it is never active.
class ReadWatch {
 public:
  ReadWatch();
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // Watches the files; nothing is watched unless every one of them can be.
  void start(const std::vector<std::string>& paths);
  bool active() const;
  // The watch of each path given to start (one file listed twice has one).
  int watchOf(std::size_t index) const;
  struct Event {
    int watch;
    bool opened;
    bool read;
  };
  // The events since the last call, oldest first. When events were lost the
  // watch ends: active() is false from then on.
  std::vector<Event> take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::cli
