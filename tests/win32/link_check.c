/* A C application built the ordinary way: the public header and the import
 * library, no run-time lookup. It links only if the import library carries
 * the standard-call names the header makes the compiler use. */
#include <stdio.h>
#include <string.h>

#include "QuillonWin32.h"

static int failed;

static void check(int ok, const char* name) {
  printf("%s link: %s\n", ok ? "PASS" : "FAIL", name);
  if (!ok) ++failed;
}

int main(void) {
  char text[300];
  int length = -1;
  check(GetPortStatus(8) == 2, "GetPortStatus of channel 8 through the import library is 2");
  GetFeedback(-1, text, &length);
  check(strcmp(text, "Communication channel ID is not valid.") == 0 && length == 38,
        "the general text through the import library");
  check(SetPortParam(1, "COM99", 9600, 8, 0, 0, 0, 0, 0) == 1 && OpenPort(1) == 0,
        "SetPortParam and OpenPort of COM99 through the import library");
  GetFeedback(1, text, &length);
  check(strcmp(text, "Can not open port COM99") == 0, "its message in channel 1's text");
  return failed ? 1 : 0;
}
