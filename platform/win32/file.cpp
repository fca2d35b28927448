// Win32 files of a transfer: synchronous handles, no sharing.
#include "platform/file.h"

#include <windows.h>

namespace quillon::platform {
namespace {

HANDLE handleOf(const File& file) { return static_cast<HANDLE>(file.handle); }

// Share mode 0 makes other attempts to open the file fail while this handle is held. The record
// changes only on success, and a handle already in it is overwritten without being closed, so
// close the record before reusing it.
bool openWith(File& file, const char* path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileA(path, access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  file.handle = h;
  file.open = true;
  return true;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Ignores case on the text side only, so name must be given in upper case. The text needs no
// terminator at length: the first 3 characters of "com1" match "COM", while the final check
// rejects a name longer than length.
bool sameName(const char* text, std::size_t length, const char* name) {
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || upper(text[i]) != name[i]) return false;
  }
  return name[length] == '\0';
}

}  // namespace

bool pathExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool folderExists(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool openForRead(File& file, const char* path) {
  return openWith(file, path, GENERIC_READ, OPEN_EXISTING);
}

// CREATE_ALWAYS empties a file that already exists.
bool createForWrite(File& file, const char* path) {
  return openWith(file, path, GENERIC_WRITE, CREATE_ALWAYS);
}

std::int64_t fileSize(File& file) {
  if (!file.open) return -1;
  DWORD high = 0;
  DWORD low = GetFileSize(handleOf(file), &high);
  // 0xFFFFFFFF is also a valid low half, as for a file of 4294967295 bytes, so only the last error
  // tells that size from a failure.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

namespace {
// FILETIME counts 100 ns from 1601; Unix time seconds from 1970.
constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kTicksTo1970 = 116444736000000000;
}  // namespace

std::int64_t modifiedTime(File& file) {
  FILETIME written;
  if (!file.open || !GetFileTime(handleOf(file), nullptr, nullptr, &written)) return -1;
  std::uint64_t ticks = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  // The subtraction below is unsigned and would wrap to a huge value for a date before 1970.
  if (ticks < kTicksTo1970) return -1;
  return static_cast<std::int64_t>((ticks - kTicksTo1970) / kTicksPerSecond);
}

// Windows keeps no permission bits of the POSIX kind.
std::int32_t fileMode(File&) { return -1; }

bool setModifiedTime(File& file, std::int64_t seconds) {
  // A FILETIME beyond 2^63 ticks is refused: a date that far off is refused here.
  constexpr std::uint64_t kLatest = (0x7FFFFFFFFFFFFFFFull - kTicksTo1970) / kTicksPerSecond;
  // The range check comes before the multiplication, so the tick sum below can't pass 2^63 - 1.
  // Second 1 becomes 116444736010000000 ticks.
  if (!file.open || seconds < 0 || static_cast<std::uint64_t>(seconds) > kLatest) return false;
  std::uint64_t ticks = static_cast<std::uint64_t>(seconds) * kTicksPerSecond + kTicksTo1970;
  FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  return SetFileTime(handleOf(file), nullptr, nullptr, &written) != 0;
}

bool seekTo(File& file, std::uint32_t offset) {
  if (!file.open) return false;
  // With the high part given, the low part counts as unsigned: offsets past 2 GiB work.
  LONG high = 0;
  DWORD low = SetFilePointer(handleOf(file), static_cast<LONG>(offset), &high, FILE_BEGIN);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

// Leaves the file position at size, so the next write continues there. The handle needs write
// access, so this fails on a file from openForRead.
bool truncateTo(File& file, std::uint32_t size) {
  return seekTo(file, size) && SetEndOfFile(handleOf(file)) != 0;
}

// Repeats partial reads until count bytes are in. A short result means end of file or an error,
// which the caller can't tell apart here.
std::int32_t readFile(File& file, void* buffer, std::int32_t count) {
  if (!file.open || count <= 0) return 0;
  std::int32_t done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!ReadFile(handleOf(file), static_cast<char*>(buffer) + done, static_cast<DWORD>(count - done), &n,
                  nullptr) ||
        n == 0) {
      break;
    }
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int32_t writeFile(File& file, const void* data, std::int32_t count) {
  if (!file.open || count <= 0) return 0;
  std::int32_t done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(handleOf(file), static_cast<const char*>(data) + done, static_cast<DWORD>(count - done),
                   &n, nullptr) ||
        n == 0) {
      // Stopping on a zero-byte write keeps the loop from spinning; the caller sees the failure as
      // a result below count.
      break;
    }
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

// Clearing the record makes a second call do nothing and later reads return 0.
void closeFile(File& file) {
  if (file.open) CloseHandle(handleOf(file));
  file.open = false;
  file.handle = nullptr;
}

// Deletion fails while a handle from openWith is still open on the file, so close it first.
bool removeFile(const char* path) { return DeleteFileA(path) != 0; }

bool isReservedDeviceName(const char* name) {
  // The last component of a path, without a drive.
  const char* base = name;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  // Covers a drive with no separator after it: "C:nul" leaves "nul".
  if (base[0] != '\0' && base[1] == ':') base += 2;
  // The device part ends at the first dot or colon ("nul.txt", "COM1:");
  // spaces before it do not count ("NUL .txt").
  std::size_t length = 0;
  while (base[length] != '\0' && base[length] != '.' && base[length] != ':') ++length;
  while (length > 0 && base[length - 1] == ' ') --length;
  if (length == 3) {
    constexpr const char* kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* device : kDevices) {
      if (sameName(base, 3, device)) return true;
    }
    return false;
  }
  // For "C:\logs\com1.txt" the device part is "com1", which matches; "COM10" has length 5 and
  // "COM0" fails the digit range, so both are ordinary names.
  if (length == 4 && base[3] >= '1' && base[3] <= '9') {
    return sameName(base, 3, "COM") || sameName(base, 3, "LPT");
  }
  return false;
}

}  // namespace quillon::platform
