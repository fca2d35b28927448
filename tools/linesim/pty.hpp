#pragma once

#include <string>

namespace linesim {

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();

    int get() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

// One end of the cable: the master we copy through and the slave that the
// user of the line opens. The slave stays open here so the master never sees
// a hang-up while the user closes and reopens its end.
struct PtyEnd {
    Fd master;
    Fd heldSlave;
    std::string slavePath;  // e.g. "/dev/pts/7"
};

// Opens a pty pair, non-blocking master, slave set raw and 8-bit clean.
// Throws std::system_error on failure.
PtyEnd openRawPty();

}  // namespace linesim
