// The Windows test program: loads QuillonWin32.dll from its own folder and
// checks it as an application would. Usage: quillon_wine_tests COMn
// (COMn is mapped to a pty whose master the Linux-side peer drives).
#include <cstdio>

#include "wine_tests.h"

int main(int argc, char** argv) {
  wine_tests::Checker c;
  HMODULE module = LoadLibraryA("QuillonWin32.dll");
  if (!c.check(module != nullptr, "LoadLibrary QuillonWin32.dll", "error %lu", GetLastError())) return 1;
  wine_tests::Api api = wine_tests::loadApi(module);
  wine_tests::runApiTests(c, module, api);
  if (argc > 1) wine_tests::runPortTests(c, api, argv[1]);
  FreeLibrary(module);
  std::printf("windows side: %d passed, %d failed\n", c.passed(), c.failed());
  return c.failed() == 0 ? 0 : 1;
}
