/*
 * Runs a peer program against a serial device or with its output going to a log, and keeps a hung
 * one from blocking the test. The constructor wires up the descriptors, spawns the program and
 * starts one supervisor thread, which alone signals and reaps the child. In socket pair mode that
 * thread also relays bytes both ways through two bounded Buffers. The public methods only exchange
 * flags and the exit code with it under mutex_, so kill() is a request and wait() sees its
 * outcome.
 */
#include "quillon_test/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "quillon_test/files.hpp"
#include "quillon_test/unique_fd.hpp"
#include "spawn.hpp"

namespace quillon::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long a peer asked to end may take before it is killed.
constexpr auto kTerminateGrace = std::chrono::seconds(2);

// Bytes read from one side and not yet written to the other.
class Buffer {
public:
    explicit Buffer(std::size_t limit) : limit_(limit) {}

    // Bytes before start_ are already written; only those from start_ on are pending. With 300
    // bytes held and start_ at 200, 100 count against the limit.
    bool empty() const { return start_ == data_.size(); }
    bool hasRoom() const { return data_.size() - start_ < limit_; }
    void clear() {
        data_.clear();
        start_ = 0;
    }

    // Returns false at end of file or on a hard error.
    bool fillFrom(int fd) {
        char chunk[64 * 1024];
        // Reading no more than the free room keeps the pending bytes within the limit: with a
        // limit of 1000 and 400 pending, at most 600 are read.
        std::size_t room = limit_ - (data_.size() - start_);
        ssize_t n;
        do {
            n = ::read(fd, chunk, room < sizeof chunk ? room : sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n > 0) data_.append(chunk, static_cast<std::size_t>(n));
        // A descriptor with nothing to read yet is not at its end, so EAGAIN counts as success.
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    // Returns false on a hard error (the reader is gone).
    bool drainTo(int fd, bool isSocket) {
        while (!empty()) {
            const char* from = data_.data() + start_;
            std::size_t size = data_.size() - start_;
            // send() with MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE
            // that would kill the test process. It works on sockets only, hence write() for the
            // device.
            ssize_t n = isSocket ? ::send(fd, from, size, MSG_NOSIGNAL) : ::write(fd, from, size);
            if (n < 0 && errno == EINTR) continue;
            // When the other side is full, the rest stays pending and a later call goes on from
            // start_.
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            start_ += static_cast<std::size_t>(n);
        }
        clear();
        return true;
    }

private:
    std::size_t limit_;
    std::string data_;
    std::size_t start_ = 0;
};

constexpr std::size_t kDefaultRelayLimit = 256 * 1024;

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "fcntl O_NONBLOCK");
    }
}

}  // namespace

// A name with a slash is checked as it stands and not searched for.
std::optional<std::string> findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory, so "/bin::/usr/bin" tries "." second.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The program gets one of three wirings: /dev/null and the log, one end of a socket pair whose
// other end the supervisor relays to the device, or the device itself. Its stderr goes to the log
// in all of them.
PeerProcess::PeerProcess(PeerOptions options) : options_(std::move(options)) {
    if (options_.argv.empty()) throw std::invalid_argument("PeerProcess: empty argv");
    if (!options_.stdioToLog && options_.device.empty()) {
        throw std::invalid_argument("PeerProcess: no device for " + options_.argv[0]);
    }
    std::string log = options_.logPath.empty() ? "/dev/null" : options_.logPath.string();
    UniqueFd err(detail::openOrThrow(log, O_WRONLY | O_CREAT | O_TRUNC));
    UniqueFd in;
    UniqueFd out;
    UniqueFd socketEnd;
    UniqueFd deviceFd;

    if (options_.stdioToLog) {
        in.reset(detail::openOrThrow("/dev/null", O_RDONLY));
    } else if (options_.viaSocketPair) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        socketEnd.reset(pair[0]);
        in.reset(pair[1]);
        // Only the relay's end is made non-blocking. The two ends have separate open file
        // descriptions, so the program still sees ordinary blocking stdio.
        setNonBlocking(socketEnd.get());
        // The kernel's socket buffers are shrunk along with the relay's own, since they would
        // otherwise take in far more than the limit.
        if (options_.relayLimit != 0) {
            int size = static_cast<int>(options_.relayLimit);
            for (int fd : pair) {
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            }
        }
        deviceFd.reset(detail::openOrThrow(options_.device, O_RDWR | O_NOCTTY | O_NONBLOCK));
    } else {
        // Blocking: the program shares this open file description.
        in.reset(detail::openOrThrow(options_.device, O_RDWR | O_NOCTTY));
    }
    // The socket or device serves as both stdin and stdout.
    int outFd = options_.stdioToLog ? err.get() : in.get();

    pid_ = detail::spawnChild(options_.argv, options_.workDir.string(), {in.get(), outFd, err.get()});
    // release() hands both descriptors to the thread, which closes them when supervise() returns.
    // They are -1 in the modes without a relay.
    supervisor_ = std::thread(&PeerProcess::supervise, this, socketEnd.release(), deviceFd.release());
}

PeerProcess::~PeerProcess() {
    // Only sets the request. The join then lasts until the supervisor has ended and reaped the
    // child, by SIGKILL if the grace period runs out.
    kill();
    if (supervisor_.joinable()) supervisor_.join();
}

// One thread per peer: copies between socket and device, enforces the
// time-out and reaps the child, so no test can block on a hung peer.
void PeerProcess::supervise(int socketFd, int deviceRaw) {
    UniqueFd socketEnd(socketFd);
    UniqueFd device(deviceRaw);
    const bool copying = socketEnd && device;
    const auto deadline = Clock::now() + options_.timeout;

    const std::size_t limit = options_.relayLimit != 0 ? options_.relayLimit : kDefaultRelayLimit;
    Buffer toDevice(limit);
    Buffer toProgram(limit);
    // Without a relay both sides count as done from the start, so the loop ends as soon as the
    // child is reaped.
    bool socketDone = !copying;
    bool deviceDone = !copying;
    bool terminated = false;
    bool killed = false;
    bool reaped = false;
    Clock::time_point killAt{};
    int status = 0;
    Clock::time_point drainDeadline{};

    for (;;) {
        auto now = Clock::now();
        // Once reaped, the process ID may belong to another process, so no signal is sent after
        // that. The negative ID below reaches the peer's whole process group, helpers included.
        if (!reaped && !killed) {
            std::lock_guard lock(mutex_);
            if (!terminated && (killRequested_ || now >= deadline)) {
                // An end the test asked for is not reported as a time-out, even if the deadline
                // has passed as well.
                timedOut_ = !killRequested_;
                // Asked first: C-Kermit then removes its line's lock file.
                // Killed, it leaves the file behind with its process ID, and
                // once another process has that ID a C-Kermit on the next
                // pty of the same number finds the line locked.
                ::kill(-pid_, SIGTERM);
                terminated = true;
                killAt = now + kTerminateGrace;
            }
            if (terminated && now >= killAt) {
                ::kill(-pid_, SIGKILL);
                killed = true;
            }
        }
        if (!reaped) {
            pid_t r;
            do {
                r = ::waitpid(pid_, &status, WNOHANG);
            } while (r < 0 && errno == EINTR);
            if (r == pid_) {
                reaped = true;
                // A grandchild could keep the socket open; do not wait forever.
                drainDeadline = now + std::chrono::seconds(2);
            }
        }
        // Done once the program's last output has reached the device.
        bool drained = socketDone && (toDevice.empty() || deviceDone);
        if (reaped && (drained || now >= drainDeadline)) break;

        pollfd fds[2] = {{-1, 0, 0}, {-1, 0, 0}};
        if (copying) {
            short s = 0;
            // A full buffer stops the reading on its side, so a slow device holds the program back
            // instead of memory growing.
            if (!socketDone && toDevice.hasRoom()) s |= POLLIN;
            if (!toProgram.empty() && !reaped) s |= POLLOUT;
            short d = 0;
            if (!deviceDone && !reaped && toProgram.hasRoom()) d |= POLLIN;
            if (!deviceDone && !toDevice.empty()) d |= POLLOUT;
            // A side with nothing to wait for gets -1, which poll() skips. With a real descriptor
            // it would still report a hang-up each time and the loop would spin.
            fds[0] = {s != 0 ? socketEnd.get() : -1, s, 0};
            fds[1] = {d != 0 ? device.get() : -1, d, 0};
        }
        // The short time-out lets the loop notice a kill request, the deadline and the child's
        // exit on an idle line.
        int ready = ::poll(fds, 2, 20);
        if (ready <= 0) continue;

        // A hang-up is handled by reading too: bytes still queued come out first, then end of
        // file.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) socketDone = !toDevice.fillFrom(socketEnd.get());
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) deviceDone = !toProgram.fillFrom(device.get());
        // Fresh bytes are written at once, without waiting for POLLOUT; if the device is full they
        // stay pending.
        if (!deviceDone && !toDevice.empty() && !toDevice.drainTo(device.get(), false)) deviceDone = true;
        // Input that the program can no longer take is dropped.
        if (!toProgram.empty() && !toProgram.drainTo(socketEnd.get(), true)) toProgram.clear();
    }

    {
        // The exit code is published only after the drain above, so a test that returns from
        // wait() can normally expect the program's last output to have been written to the device.
        std::lock_guard lock(mutex_);
        exitCode_ = detail::exitCodeOf(status);
        changed_.notify_all();
    }
    // Runs after the exit code is out, so it holds up no wait(); it lasts until kill() or a
    // hang-up.
    if (copying && !deviceDone && options_.lineFlowsAfterExit) discardUntilReleased(device.get());
}

// Reads and drops what still arrives, so that a sender at the other end does not block on a full
// line.
void PeerProcess::discardUntilReleased(int device) {
    char sink[4096];
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (killRequested_) return;
        }
        pollfd fd{device, POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0) continue;
        if (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
        ssize_t n = ::read(device, sink, sizeof sink);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

// An empty result means the peer has not finished yet; it goes on running.
std::optional<int> PeerProcess::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return exitCode_.has_value(); });
    return exitCode_;
}

// Stays true for a moment after the program exits, while its last output is drained.
bool PeerProcess::running() {
    std::lock_guard lock(mutex_);
    return !exitCode_;
}

// Returns at once; the supervisor sees the flag on its next round. It also ends the discarding
// after an exit.
void PeerProcess::kill() {
    std::lock_guard lock(mutex_);
    killRequested_ = true;
}

// Turns true when SIGTERM is sent at the deadline, which may be before the peer has ended.
bool PeerProcess::timedOut() {
    std::lock_guard lock(mutex_);
    return timedOut_;
}

std::string PeerProcess::logText() const {
    if (options_.logPath.empty()) return {};
    return readFileText(options_.logPath);
}

}  // namespace quillon::test
