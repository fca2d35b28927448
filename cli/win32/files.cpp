// Files and folders on Windows, through the ANSI calls, as the library
// makes and opens them.
#include "files.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "text.h"

namespace quillon::cli {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A fresh file is often held for a moment by a virus scanner or an indexer;
// a move refused for that is tried again a few times.
bool busy(DWORD error) {
  // A lasting refusal, such as missing permission, also reports access denied, so true here
  // justifies only a limited number of tries.
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

DWORD moveFile(const std::string& from, const std::string& to, DWORD flags) {
  constexpr int kTries = 5;
  constexpr DWORD kPauseMs = 100;
  DWORD error = NO_ERROR;
  for (int i = 0; i < kTries; ++i) {
    if (MoveFileExA(from.c_str(), to.c_str(), flags)) return NO_ERROR;
    error = GetLastError();
    // Without the replace flag, a target that exists is a final answer and waiting cannot help.
    // With the flag, the target itself may be what is held, so its existence does not end the
    // tries.
    if (!busy(error) || (!(flags & MOVEFILE_REPLACE_EXISTING) && pathExists(to))) return error;
    // The pause follows each busy failure, so a move that stays refused blocks the calling thread
    // for about 5 x 100 ms before the last error is returned.
    Sleep(kPauseMs);
  }
  return error;
}

// Six letters or digits that another run is unlikely to pick at the same moment.
std::string uniqueSuffix(unsigned attempt) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  // The process id sets runs apart that read the same counter value, and the attempt number
  // changes the seed again when makeUniqueFolder retries within one run.
  std::uint64_t x = static_cast<std::uint64_t>(counter.QuadPart) ^
                    (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ (attempt * 0x9e3779b97f4a7c15ull);
  std::string out;
  for (int i = 0; i < 6; ++i) {
    // Three xor-shift steps mix the bits between letters. They map a nonzero x to a nonzero x, so
    // the sequence does not collapse to zero midway.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // sizeof counts the terminating null, so the divisor is 37 - 1 = 36 and the index stays within
    // 0 to 35.
    out += kChars[x % (sizeof kChars - 1)];
  }
  return out;
}

struct Entry {
  std::string name;
  WIN32_FIND_DATAA data;
};

// The listing is gathered in full and the search closed before the caller acts, so removeTree
// deletes nothing under an open search. A folder that cannot be listed gives the same empty result
// as one with no entries.
std::vector<Entry> entriesOf(const std::string& folder) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(joinPath(folder, "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    std::string name = data.cFileName;
    // Without this test removeTree would descend into the folder itself and into its parent.
    if (name != "." && name != "..") entries.push_back({name, data});
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return entries;
}

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

// Cuts at the last separator of either kind. "a.txt" gives "." and "a.txt", "C:a.txt" gives "C:"
// and "a.txt", "C:\a.txt" gives "C:\" and "a.txt", and a path ending in a separator gives an empty
// name, which runSend and makeFolders test for.
SplitPath splitPath(const std::string& path) {
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (isSeparator(path[i])) cut = i;
  }
  bool drive = path.size() >= 2 && path[1] == ':';
  if (cut == std::string::npos) return drive ? SplitPath{path.substr(0, 2), path.substr(2)} : SplitPath{".", path};
  // A root keeps its separator: "C:" alone is the drive's current folder.
  if (cut == 0 || (cut == 2 && drive)) return {path.substr(0, cut + 1), path.substr(cut + 1)};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && isSeparator(folder.back())) return folder + name;
  return folder + "\\" + name;
}

// The colon counts because "C:x" names a file on another drive without any separator. "." and ".."
// pass this test, so runReceive checks them itself.
bool leavesFolder(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

bool pathExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool folderExists(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool sameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION info[2];
  const std::string* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    HANDLE h = CreateFileA(paths[i]->c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BOOL ok = GetFileInformationByHandle(h, &info[i]);
    CloseHandle(h);
    if (!ok) return false;
  }
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

std::optional<std::string> folderWithin(const std::string& folder, std::size_t maxLength) {
  // The root of the current drive: the library would put a second
  // separator after it, which makes a network path.
  bool bareRoot = folder.size() == 1 && isSeparator(folder[0]);
  if (folder.size() <= maxLength && !bareRoot) return folder;
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(folder.c_str(), sizeof full, full, nullptr);
  // On success n excludes the terminating null; when the buffer is too small it is the size
  // needed, and full must not be used.
  if (n == 0 || n >= sizeof full) return std::nullopt;
  if (n <= maxLength) return std::string(full, n);
  // The 8.3 names, where the file system keeps them.
  char shortForm[MAX_PATH];
  n = GetShortPathNameA(full, shortForm, sizeof shortForm);
  if (n != 0 && n < sizeof shortForm && n <= maxLength) return std::string(shortForm, n);
  return std::nullopt;
}

std::optional<long long> readableSize(const std::string& path, std::string& why) {
  // Folders are caught first because the open below would refuse them with a less helpful reason.
  // Attributes that cannot be read fall through, so that the open supplies the error text.
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = "it is a folder";
    return std::nullopt;
  }
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = windowsReason(GetLastError());
    return std::nullopt;
  }
  // A device name (NUL, COM1) opens too.
  LARGE_INTEGER size{};
  bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size);
  CloseHandle(h);
  if (!regular) {
    why = "it is not a regular file";
    return std::nullopt;
  }
  // An empty file gives 0, which is a value and distinct from nullopt.
  return static_cast<long long>(size.QuadPart);
}

long long fileSizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  // The high half is widened before the shift: high 1 and low 5 give 4294967301. In 32 bits the
  // shift would be undefined.
  return static_cast<long long>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

std::string makeUniqueFolder(const std::string& dir, const std::string& name, std::string& why) {
  // CreateDirectoryA fails on an existing name, so success means this call made the folder. Only a
  // name clash earns a new suffix; another error ends the search at once.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string path = joinPath(dir, name + "-" + uniqueSuffix(attempt));
    if (CreateDirectoryA(path.c_str(), nullptr)) {
      // A dot in front hides a name on POSIX systems; here the attribute does.
      if (name[0] == '.') SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
      return path;
    }
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      why = windowsReason(error);
      return {};
    }
  }
  why = windowsReason(ERROR_ALREADY_EXISTS);
  return {};
}

std::string makeTemporaryFolder(const std::string& name, std::string& why) {
  char temp[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n >= sizeof temp) {
    why = windowsReason(GetLastError());
    return {};
  }
  std::string folder(temp, n);
  // "C:\Temp\" loses its last separator, while the three characters of "C:\" stay, since "C:"
  // would mean the drive's current folder.
  if (folder.size() > 3 && isSeparator(folder.back())) folder.pop_back();
  return makeUniqueFolder(folder, name, why);
}

bool makeFolders(const std::string& path) {
  if (folderExists(path)) return true;
  SplitPath parts = splitPath(path);
  if (parts.name.empty() || parts.folder == path) return false;
  // Parents come first: "a\b\c" makes "a", then "a\b", then itself. The recursion ends at a folder
  // that exists, at "." or at a path that splits no further.
  if (parts.folder != "." && !makeFolders(parts.folder)) return false;
  // The second check accepts a folder that another process made since the first one.
  return CreateDirectoryA(path.c_str(), nullptr) || folderExists(path);
}

bool removeEmptyFolder(const std::string& path, std::string& why) {
  if (RemoveDirectoryA(path.c_str())) return true;
  DWORD error = GetLastError();
  // A folder already gone counts as removed; one that still has entries fails, with the reason in
  // why.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  why = windowsReason(error);
  return false;
}

void removeTree(const std::string& path) {
  for (const Entry& e : entriesOf(path)) {
    std::string child = joinPath(path, e.name);
    if (e.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      removeTree(child);
    } else {
      // DeleteFileA refuses a read-only file, so the attribute is cleared first.
      SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(child.c_str());
    }
  }
  // This must come last, as only an empty folder can be removed. Failures are not reported, so an
  // entry that cannot be deleted leaves its parent folders behind.
  RemoveDirectoryA(path.c_str());
}

bool removeFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

std::string absolutePath(const std::string& path) {
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return n == 0 || n >= sizeof full ? path : std::string(full, n);
}

// When each file was made: the files of a batch are taken one by one.
std::vector<std::string> namesByArrival(const std::string& folder) {
  std::vector<Entry> entries = entriesOf(folder);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    std::uint64_t ta = ticks(a.data.ftCreationTime), tb = ticks(b.data.ftCreationTime);
    return ta != tb ? ta < tb : a.name < b.name;
  });
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

Move moveNoReplace(const std::string& from, const std::string& to, std::string& why) {
  DWORD error = moveFile(from, to, 0);
  if (error == NO_ERROR) return Move::done;
  why = windowsReason(error);
  // The target is looked at as well because a clash can surface under another error code. why is
  // filled for taken too, so callers must go by the returned value.
  bool taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || pathExists(to);
  return taken ? Move::taken : Move::failed;
}

bool moveReplacing(const std::string& from, const std::string& to, std::string& why) {
  DWORD error = moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
  if (error == NO_ERROR) return true;
  why = windowsReason(error);
  return false;
}

std::string writeTrouble(const std::string& folder, bool* full) {
  if (full != nullptr) *full = false;
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr) && available.QuadPart == 0) {
    if (full != nullptr) *full = true;
    return windowsReason(ERROR_DISK_FULL);
  }
  // Try a write as the library would make it.
  std::string probe = joinPath(folder, ".quillon-probe-" + uniqueSuffix(0));
  HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsReason(GetLastError());
  char block[4096] = {};
  DWORD written = 0;
  std::string trouble;
  if (!WriteFile(h, block, sizeof block, &written, nullptr) || written != sizeof block || !FlushFileBuffers(h)) {
    DWORD error = GetLastError();
    trouble = windowsReason(error);
    if (full != nullptr) *full = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
  }
  CloseHandle(h);
  return trouble;
}

bool mayBeOpenHere(const std::string& path) {
  // The library opens its files without sharing: while it holds one, no
  // other open of it succeeds.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  CloseHandle(h);
  return false;
}

bool linkFile(const std::string& target, const std::string& link, std::string& why) {
  // A hard link needs no privilege, but the same volume; a symbolic link the
  // other way round.
  if (CreateHardLinkA(link.c_str(), target.c_str(), nullptr)) return true;
  DWORD error = GetLastError();
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (CreateSymbolicLinkA(link.c_str(), absolutePath(target).c_str(), kUnprivileged)) return true;
  why = windowsReason(error);
  return false;
}

// Windows gives no notice of a file's reads that the tool could watch: the
// outcome of a file that begins and ends between two looks stays unknown.
struct ReadWatch::State {};

ReadWatch::ReadWatch() = default;

ReadWatch::~ReadWatch() = default;

void ReadWatch::start(const std::vector<std::string>&) {}

// Agrees with the -1 from watchOf and the empty list from take: no watch exists, so no event can
// refer to one.
bool ReadWatch::active() const { return false; }

int ReadWatch::watchOf(std::size_t) const { return -1; }

std::vector<ReadWatch::Event> ReadWatch::take() { return {}; }

}  // namespace quillon::cli
