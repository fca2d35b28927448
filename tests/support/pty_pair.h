// A pseudo-terminal pair standing for a null-modem cable: the library opens
// the slave by its port name ("pts/N"), the test talks on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon::test {

class PtyPair {
 public:
  // holdSlave false: only the library opens the slave, so that the master
  // reads a hang-up (hungUp) whenever no one holds it.
  explicit PtyPair(bool holdSlave = true) {
    int slave = -1;
    char name[64];
    // Tests run many at once, and a pty's number comes round again as soon
    // as its test lets go of it, perhaps before that test's process has
    // closed its port and removed the port's lock file: a pty whose number
    // still has a lock file is set aside, so the library never meets a
    // lock a live process still holds for a pty that is gone.
    std::vector<int> setAside;
    for (;;) {
      if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
        for (int fd : setAside) close(fd);
        throw std::runtime_error("openpty failed");
      }
      if (setAside.size() >= 64 || !hasLockFile(name)) break;
      setAside.push_back(master_);
      setAside.push_back(slave);
    }
    for (int fd : setAside) close(fd);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL;
    tcsetattr(slave, TCSANOW, &t);
    // Keeping one slave descriptor open stops the master from reporting a
    // hang-up while the library closes and reopens its end.
    if (holdSlave) {
      holder_ = slave;
    } else {
      close(slave);
    }
    path_ = name;
    portName_ = path_.substr(5);  // without "/dev/"
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() {
    if (master_ >= 0) close(master_);
    if (holder_ >= 0) close(holder_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& portName() const { return portName_; }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // Bytes written here that the library's end has not read yet. A write
  // reaches that end a moment later, not at once.
  int unread() const {
    int n = 0;
    return ioctl(holder_, FIONREAD, &n) == 0 ? n : -1;
  }

  void write(const std::vector<std::uint8_t>& bytes) const { write(bytes.data(), bytes.size()); }
  void write(const void* data, std::size_t n) const {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      ssize_t w = ::write(master_, p, n);
      if (w > 0) {
        p += w;
        n -= static_cast<std::size_t>(w);
      } else {
        pollfd fd{master_, POLLOUT, 0};
        poll(&fd, 1, 100);
      }
    }
  }
  // No one holds the slave open (see holdSlave).
  bool hungUp() const {
    pollfd fd{master_, POLLIN, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & POLLHUP) != 0;
  }
  // Reads until count bytes came or the time is up.
  std::vector<std::uint8_t> read(std::size_t count, int timeoutMs = 2000) const {
    std::vector<std::uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[4096];
      std::size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
      ssize_t r = ::read(master_, buf, want);
      if (r > 0) out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Everything that arrives until the line stays quiet for quietMs.
  std::vector<std::uint8_t> drain(int quietMs = 100) const {
    std::vector<std::uint8_t> out;
    for (;;) {
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, quietMs) <= 0) return out;
      std::uint8_t buf[4096];
      ssize_t r = ::read(master_, buf, sizeof buf);
      if (r <= 0) return out;
      out.insert(out.end(), buf, buf + r);
    }
  }

 private:
  // Whether a UUCP lock file names the pty at path (/dev/pts/N): LCK..pts_N
  // or LCK..N, in either lock folder.
  static bool hasLockFile(const char* path) {
    std::string below(path + 5);  // without "/dev/"
    std::string flat = below;
    for (char& c : flat) {
      if (c == '/') c = '_';
    }
    std::string base = below.substr(below.rfind('/') + 1);
    for (const char* folder : {"/var/lock", "/run/lock"}) {
      for (const std::string& name : {flat, base}) {
        std::string lock = std::string(folder) + "/LCK.." + name;
        if (access(lock.c_str(), F_OK) == 0) return true;
      }
    }
    return false;
  }

  int master_ = -1;
  int holder_ = -1;
  std::string path_;
  std::string portName_;
};

}  // namespace quillon::test
