/* Sends one file with ZModem on channel 0 and shows its progress.
 * Usage: send_zmodem PORT FOLDER FILE   (PORT e.g. COM1, ttyUSB0, pts/7) */
#include <stdio.h>

#include "QuillonWin32.h"

#ifdef _WIN32
#include <windows.h>
static void pause200(void) { Sleep(200); }
#else
#include <unistd.h>
static void pause200(void) { usleep(200000); }
#endif

int main(int argc, char** argv) {
  char text[300];
  int length = 0, status = 0;
  if (argc != 4) {
    fprintf(stderr, "usage: send_zmodem PORT FOLDER FILE\n");
    return 2;
  }
  if (SetPortParam(0, argv[1], 115200, 8, 0, 0, 0, 0, 0) && OpenPort(0)) {
    XferSetParam(0, XferUpload, XferProtocolZmodem);
    if (XferSetWorkDir(0, argv[2]) && XferAddFile(0, argv[3]) && XferStart(0)) {
      while ((status = GetXferStatus(0)) != XferStatusComplete && status != XferStatusFailed) {
        printf("\r%d of %d bytes", XferGetCurrBytes(0), XferGetCurrFileSize(0));
        fflush(stdout);
        pause200();
      }
    }
  }
  GetFeedback(0, text, &length);
  printf("\n%s\n", status == XferStatusComplete ? "Sent." : text);
  ClosePort(0);
  return status == XferStatusComplete ? 0 : 1;
}
