#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillon::test::detail {

// Descriptors the child gets as its stdin, stdout and stderr. Everything
// else is closed in the child, whatever the caller left without CLOEXEC.
struct ChildStdio {
    int in;
    int out;
    int err;
};

// Starts argv[0] (searched on PATH when it has no '/') in its own process
// group, in workDir when given. Throws std::runtime_error when the program
// cannot be run, with the reason.
pid_t spawnChild(const std::vector<std::string>& argv, const std::string& workDir, ChildStdio stdio);

// Opens a file with O_CLOEXEC, throwing std::system_error with the path.
int openOrThrow(const std::string& path, int flags, mode_t mode = 0644);

// Turns a wait status into an exit code; a signal becomes 128 + its number.
int exitCodeOf(int status);

}  // namespace quillon::test::detail
