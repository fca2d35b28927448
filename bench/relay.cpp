// quillon_relay: joins a socket (fd 3, inherited) to a tty device, both
// ways, until the socket's far end has closed and everything it sent has
// reached the device.
//
//   quillon_relay DEVICE
//
// The side-by-side harness gives lrzsz a socket instead of the pty: at exit
// lrzsz drains and then flushes its tty, and on a pty the drain does not wait
// for the far end, so its last bytes can be lost. The relay is a process of
// its own so that the peer's CPU time (wait4) stays the peer's alone, and it
// is written in C++ so that it adds as little delay as the line's own hops.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kSocket = 3;

// Bytes read from one side and not yet written to the other.
struct Pending {
  char data[64 * 1024];
  ssize_t start = 0;
  ssize_t end = 0;
  bool empty() const { return start == end; }
};

// False when fd has ended or failed.
bool fill(int fd, Pending& p) {
  ssize_t n;
  do {
    n = ::read(fd, p.data, sizeof p.data);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    p.start = 0;
    p.end = n;
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// False when the reader has gone.
bool drain(int fd, Pending& p, bool isSocket) {
  while (!p.empty()) {
    ssize_t n = isSocket ? ::send(fd, p.data + p.start, static_cast<std::size_t>(p.end - p.start), MSG_NOSIGNAL)
                         : ::write(fd, p.data + p.start, static_cast<std::size_t>(p.end - p.start));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    p.start += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DEVICE (with the socket on fd 3)\n", argv[0]);
    return 2;
  }
  int device = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (device < 0) {
    std::perror(argv[1]);
    return 1;
  }
  ::fcntl(kSocket, F_SETFL, ::fcntl(kSocket, F_GETFL) | O_NONBLOCK);
  static Pending toDevice;
  static Pending toSocket;
  bool socketOpen = true;
  bool socketWritable = true;
  while (socketOpen || !toDevice.empty()) {
    pollfd fds[2] = {{kSocket, 0, 0}, {device, 0, 0}};
    if (socketOpen && toDevice.empty()) fds[0].events |= POLLIN;
    if (socketWritable && !toSocket.empty()) fds[0].events |= POLLOUT;
    if (socketOpen && toSocket.empty()) fds[1].events |= POLLIN;
    if (!toDevice.empty()) fds[1].events |= POLLOUT;
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return 1;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (toDevice.empty() && !fill(kSocket, toDevice)) socketOpen = false;
    }
    if (fds[1].revents & POLLIN) fill(device, toSocket);
    if (!toDevice.empty() && !drain(device, toDevice, false)) break;
    if (socketWritable && !toSocket.empty() && !drain(kSocket, toSocket, true)) {
      socketWritable = false;
      toSocket.start = toSocket.end = 0;
    }
    if (!socketOpen) toSocket.start = toSocket.end = 0;
  }
  return 0;
}
