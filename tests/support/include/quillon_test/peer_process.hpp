#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillon::test {

struct PeerOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    std::filesystem::path workDir;  // empty: the test's own
    std::string device;             // e.g. LineSim::pathB(); the program's stdin and stdout
    std::filesystem::path logPath;  // the program's stderr; empty: /dev/null

    // The program talks to a socketpair that a copier thread joins to the
    // device. At exit lrzsz drains and flushes its tty, and on a pty the drain
    // does not wait for the far end, so its last bytes can be lost; through a
    // socket they are all read before the copier lets go.
    bool viaSocketPair = true;
    // What the relay holds in each direction (its buffer, and the socket's
    // own buffers): 0 for 256 KiB and the system's socket buffers. A small
    // one stands for a program on a real line, behind which little waits.
    std::size_t relayLimit = 0;
    // After the program has ended, the relay goes on reading the device and
    // throws the bytes away until the test lets go of the peer, as a real
    // line goes on taking bytes when the program on its far end has died
    // (a pty behind a closed relay instead fills up and blocks the writer).
    bool lineFlowsAfterExit = false;

    // For programs that open the line themselves (C-Kermit's "set line"):
    // stdin from /dev/null, stdout and stderr both to logPath; device unused.
    bool stdioToLog = false;

    // Past this the whole process group is ended (SIGTERM, then SIGKILL
    // after two seconds).
    std::chrono::milliseconds timeout{60000};
};

// An external program run for the length of a test. The destructor ends
// the process group if it is still running and reaps it.
class PeerProcess {
public:
    explicit PeerProcess(PeerOptions options);
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    // The exit code (128 + signal when killed) once the program has ended and
    // its output has been passed on; nothing if it is still running after
    // `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    // SIGTERM to the process group, SIGKILL two seconds later if it is still
    // there; wait() then reports it.
    void kill();

    bool timedOut();  // ended because PeerOptions::timeout ran out
    pid_t pid() const { return pid_; }
    std::string logText() const;  // what the program wrote to its log so far
    const PeerOptions& options() const { return options_; }

private:
    void supervise(int socketEnd, int deviceFd);
    void discardUntilReleased(int device);

    PeerOptions options_;
    pid_t pid_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<int> exitCode_;
    bool killRequested_ = false;
    bool timedOut_ = false;
    std::thread supervisor_;
};

// The full path of a program on PATH, or nothing; tests use it to skip when
// a peer is not installed.
std::optional<std::string> findProgram(const std::string& name);

}  // namespace quillon::test
