// Files of a transfer: synchronous, whole-file operations only.
#pragma once

#include <cstdint>

#include "native_types.h"

namespace quillon::platform {

bool pathExists(const char* path);
// The path names a folder (not a file or a device).
bool folderExists(const char* path);
bool openForRead(File& file, const char* path);
// Creates or replaces the file.
bool createForWrite(File& file, const char* path);
// Size in bytes, or -1 when it cannot be read.
std::int64_t fileSize(File& file);
// When the file was last modified, in whole seconds since 1970 (UTC); -1
// when it cannot be read.
std::int64_t modifiedTime(File& file);
// The file's mode as the system keeps it (type and permission bits, as stat
// gives them); -1 where the platform has none.
std::int32_t fileMode(File& file);
// Sets when the file was last modified (seconds since 1970, UTC); a write
// after it changes it again.
bool setModifiedTime(File& file, std::int64_t seconds);
bool seekTo(File& file, std::uint32_t offset);
// Cuts a file open for writing to its first size bytes and goes there.
bool truncateTo(File& file, std::uint32_t size);
// Reads up to count bytes (fewer only at the end of the file or on failure).
std::int32_t readFile(File& file, void* buffer, std::int32_t count);
// Writes count bytes; the number written (less on failure, e.g. a full disk).
std::int32_t writeFile(File& file, const void* data, std::int32_t count);
void closeFile(File& file);
bool removeFile(const char* path);
// True for names this platform reserves for devices (CON, NUL, COM1, ...).
bool isReservedDeviceName(const char* name);

}  // namespace quillon::platform
