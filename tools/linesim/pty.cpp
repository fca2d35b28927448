/*
 * Opens a pseudo-terminal pair and manages its descriptors' lifetime. The master must be granted
 * and unlocked before the slave is opened; the slave is then made raw and held. A failed step
 * throws, and the descriptors opened so far close as the stack unwinds.
 */
#include "pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace linesim {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor and keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

// Reads errno, so call it straight after the failed call, before anything overwrites it.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void makeRaw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) fail("tcgetattr");
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CRTSCTS;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // A read waits for at least one byte, with no timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) fail("tcsetattr");
}

}  // namespace

PtyEnd openRawPty() {
    PtyEnd end;
    end.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (end.master.get() < 0) fail("posix_openpt");
    if (::grantpt(end.master.get()) != 0) fail("grantpt");
    if (::unlockpt(end.master.get()) != 0) fail("unlockpt");
    // The returned buffer may be reused by a later ptsname call, hence the copy below.
    const char* name = ::ptsname(end.master.get());
    if (name == nullptr) fail("ptsname");
    end.slavePath = name;

    end.heldSlave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (end.heldSlave.get() < 0) fail("open pty slave");
    makeRaw(end.heldSlave.get());

    int flags = ::fcntl(end.master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(end.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("fcntl O_NONBLOCK");
    }
    return end;
}

}  // namespace linesim
