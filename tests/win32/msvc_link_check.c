/* A C program linked the way an MSVC project links the library: compiled
 * for the MSVC target, linked by an MSVC-style linker with /SAFESEH (Visual
 * Studio's default for 32-bit release builds) against the shipped import
 * library, with nothing else: no C run-time, and only the three system
 * functions declared below, imported through a library made like ours. The
 * decorated names it refers to (_GetPortStatus@4) must resolve to the DLL's
 * plain names when it starts. */
#include "QuillonWin32.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long length,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static int failed;

static void say(const char* text) {
  unsigned long length = 0, written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static void check(int ok, const char* name) {
  say(ok ? "PASS msvc link: " : "FAIL msvc link: ");
  say(name);
  say("\n");
  if (!ok) ++failed;
}

static int same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

/* The entry point: without a C run-time there is no main. */
void start(void) {
  char text[300];
  int length = -1;
  check(GetPortStatus(8) == 2, "GetPortStatus of channel 8 is 2");
  GetFeedback(-1, text, &length);
  check(same(text, "Communication channel ID is not valid.") && length == 38, "the general text and its length");
  /* Nine arguments, four of them narrower than their 32-bit slots: the
   * header's _SetPortParam@36 must be the import library's name for it. */
  check(SetPortParam(1, "COM99", 9600, 8, 0, 0, 0, 0, 0) == 1 && OpenPort(1) == 0, "SetPortParam and OpenPort of COM99");
  GetFeedback(1, text, &length);
  check(same(text, "Can not open port COM99"), "its message in channel 1's text");
  check(XferSetParam(1, 1, 5) == 1 && GetXferStatus(1) == 255, "XferSetParam, then status 255");
  ExitProcess(failed ? 1 : 0);
}
