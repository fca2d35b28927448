/* Preloaded into lrzsz by the side-by-side harness, so that lrzsz can work on
 * the line's pty itself, as the library does, and its CPU time is that of a
 * program on a tty.
 *
 * At exit lrzsz drains its output and then flushes the tty both ways. On a
 * serial line the drain waits until the bytes are out; on a pty it does not
 * wait for the far end to read them, so the flush can throw away the last
 * bytes (an ACK to EOT, a closing ZFIN). Here an output flush is left out and
 * a flush of both queues flushes the input only: what a serial line would
 * have delivered is delivered. Input flushes, which lrzsz also uses while it
 * works, are unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <termios.h>

int tcflush(int fd, int queue) {
  static int (*next)(int, int);
  if (next == 0) next = (int (*)(int, int))dlsym(RTLD_NEXT, "tcflush");
  if (queue == TCOFLUSH) return 0;
  if (queue == TCIOFLUSH) queue = TCIFLUSH;
  return next(fd, queue);
}
