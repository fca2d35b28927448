/*
 * Starts child processes with exactly the standard streams asked for, and reports a failed start
 * as an exception in the parent. spawnChild prepares everything that allocates memory, then forks,
 * and childMain sets up the child with plain system calls before exec. A close-on-exec pipe joins
 * the two: an errno on it means failure, and end of file means that the program has taken over.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "quillon_test/peer_process.hpp"
#include "quillon_test/unique_fd.hpp"

namespace quillon::test::detail {
namespace {

// Only async-signal-safe calls from here on: the test process has threads.
[[noreturn]] void childMain(const char* program, char* const* argv, const char* workDir,
                            ChildStdio stdio, int errorPipe) {
    // Sends errno to the parent and leaves by _exit, which skips the exit handlers and stream
    // buffers copied from the test process.
    auto fail = [&errorPipe]() {
        int code = errno;
        ssize_t ignored = ::write(errorPipe, &code, sizeof code);
        (void)ignored;
        ::_exit(127);
    };
    ::setpgid(0, 0);

    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, and so does the blocked mask, so both are reset
    // for the new program.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Lift everything above the standard numbers first, so a source that is
    // itself 0, 1 or 2 cannot be overwritten before it is used.
    int staged[4] = {
        ::fcntl(stdio.in, F_DUPFD, 10),
        ::fcntl(stdio.out, F_DUPFD, 10),
        ::fcntl(stdio.err, F_DUPFD, 10),
        ::fcntl(errorPipe, F_DUPFD_CLOEXEC, 10),
    };
    if (staged[3] >= 0) errorPipe = staged[3];
    for (int i = 0; i < 3; ++i) {
        // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive the exec.
        if (staged[i] < 0 || ::dup2(staged[i], i) < 0) fail();
    }
    // Putting the error pipe at 3 lets everything from 4 up be closed in one call. Its
    // close-on-exec flag is what later tells the parent that exec worked.
    if (staged[3] < 0 || ::dup3(staged[3], 3, O_CLOEXEC) < 0) ::_exit(127);
    errorPipe = 3;
    ::close_range(4, ~0u, 0);

    // Comes before exec, so a relative program path with a slash is looked up from workDir.
    if (workDir != nullptr && ::chdir(workDir) != 0) fail();
    ::execv(program, argv);
    fail();
    ::_exit(127);
}

std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    auto found = findProgram(name);
    if (!found) throw std::runtime_error("program not found on PATH: " + name);
    return *found;
}

}  // namespace

pid_t spawnChild(const std::vector<std::string>& argv, const std::string& workDir, ChildStdio stdio) {
    if (argv.empty()) throw std::invalid_argument("spawnChild: empty argv");
    // Done before the fork because the PATH search allocates memory, which is not allowed in the
    // child of a threaded process.
    std::string program = resolveProgram(argv[0]);
    std::vector<char*> args;
    // execv wants non-const pointers but does not change the strings; they belong to argv, which
    // outlives the call.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        childMain(program.c_str(), args.data(), workDir.empty() ? nullptr : workDir.c_str(), stdio,
                  writeEnd.get());
    }
    ::setpgid(pid, pid);  // also here, so a group kill right away cannot miss it
    // With its own write end open, the parent would wait forever in the read below.
    writeEnd.reset();

    int code = 0;
    ssize_t n;
    do {
        n = ::read(readEnd.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return pid;  // the pipe closed on exec

    int status = 0;
    // The child has failed and is exiting; reaping it here leaves no zombie behind the exception.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("cannot run " + program + (workDir.empty() ? "" : " in " + workDir) +
                             ": " + std::strerror(code));
}

// The mode matters only when flags include O_CREAT.
int openOrThrow(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    return fd;
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // As shells do it: SIGKILL, number 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace quillon::test::detail
