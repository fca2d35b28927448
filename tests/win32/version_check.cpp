// The DLL's version resource read back as Windows shows it (the file's
// properties): quillon_version_check PATH-TO-DLL. The expected values come
// from the project version the build was configured with.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "check.h"

// Loads the version block into one buffer, then queries it in stages: the binary fixed part, the
// language pair, and the text fields, whose paths are built from that pair. The pointers handed
// back by VerQueryValueA lie inside the buffer, so it must stay alive and unchanged until the last
// check. A missing resource ends the run at once with 1; after that the checks all run, and a
// failure in one makes the result 1. A wrong argument count gives 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillon_version_check PATH-TO-DLL\n");
    return 2;
  }
  wine_tests::Checker c;
  const char* path = argv[1];
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  std::vector<unsigned char> data(size);
  if (!c.check(size > 0 && GetFileVersionInfoA(path, 0, size, data.data()), "version: the DLL has a version resource",
               "error %lu", GetLastError())) {
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  bool found = VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && length >= sizeof *fixed;
  // Each DWORD packs two 16-bit parts, the earlier one in the high half: 1.2.3 gives ms 0x00010002
  // and ls 0x00030000, whose low half is the fourth part, 0.
  const DWORD ms = (QUILLON_VERSION_MAJOR << 16) | QUILLON_VERSION_MINOR;
  const DWORD ls = QUILLON_VERSION_PATCH << 16;
  c.check(found && fixed->dwSignature == 0xFEEF04BD && fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls &&
              fixed->dwProductVersionMS == ms && fixed->dwProductVersionLS == ls,
          "version: the file and product versions are the project's, " QUILLON_VERSION ".0", "%08lx %08lx",
          found ? fixed->dwFileVersionMS : 0, found ? fixed->dwFileVersionLS : 0);
  c.check(found && fixed->dwFileType == VFT_DLL && fixed->dwFileOS == VOS_NT_WINDOWS32,
          "version: the resource describes a Windows DLL");

  // The strings sit under the language and code page the resource names.
  WORD* translation = nullptr;
  // The value is an array of language and code page pairs. Only the first is used, so two WORDs
  // are enough.
  bool named = VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                              &length) &&
               length >= 2 * sizeof(WORD);
  c.check(named, "version: the resource names its language");
  struct Field {
    const char* name;
    const char* expected;  // null: any text that is not empty
  };
  constexpr Field kFields[] = {
      {"FileVersion", QUILLON_VERSION},        {"ProductVersion", QUILLON_VERSION},
      {"ProductName", "QuillonWin32"},         {"OriginalFilename", "QuillonWin32.dll"},
      {"FileDescription", nullptr},
  };
  for (const Field& f : kFields) {
    char query[100];
    // Both numbers become four hex digits each: 0x0409 and 0x04b0 give
    // \StringFileInfo\040904b0\FileVersion.
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", named ? translation[0] : 0,
                  named ? translation[1] : 0, f.name);
    char* value = nullptr;
    bool has = VerQueryValueA(data.data(), query, reinterpret_cast<void**>(&value), &length) && value != nullptr;
    bool ok = has && (f.expected ? std::strcmp(value, f.expected) == 0 : value[0] != '\0');
    char name[100];
    std::snprintf(name, sizeof name, "version: %s is \"%s\"", f.name, f.expected ? f.expected : "(a text)");
    c.check(ok, name, "%s", has ? value : "missing");
  }
  return c.failed() == 0 ? 0 : 1;
}
