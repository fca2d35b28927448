/*
 * Runs a test body in a forked child and turns its end into a gtest result for the parent. A pipe
 * links the two: the body calls childAlive() to write a beat, and each beat restarts the parent's
 * wait in runInChild(). End of file on the pipe leads to waitpid() and a verdict from the exit
 * status. Silence longer than the quiet limit leads to a stack dump and SIGKILL instead.
 */
#include "quillon_test/child_case.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "quillon_test/peer_process.hpp"

namespace quillon::test {
namespace {

int aliveFd = -1;  // the child's end of the pipe

// What every thread of pid is doing, from gdb, or why that cannot be told.
std::string stacksOf(pid_t pid) {
  auto gdb = findProgram("gdb");
  if (!gdb) return "(gdb is not installed: no stacks)";
  std::string command = *gdb + " -p " + std::to_string(pid) +
                        " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 2>&1";
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

}  // namespace

void childAlive() {
  // Outside a child the descriptor is still -1, so code shared with ordinary tests may call this
  // freely.
  if (aliveFd < 0) return;
  char beat = 1;
  (void)!write(aliveFd, &beat, 1);
}

::testing::AssertionResult runInChild(const std::function<void()>& body, std::chrono::milliseconds quiet) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    close(pipeFds[0]);
    aliveFd = pipeFds[1];
    body();
    std::fflush(nullptr);
    // Failures recorded here stay in the child's memory, so the exit status carries them over.
    // _exit() skips the exit handlers and static destructors inherited from the parent.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  // While the parent held a write end too, read() below would never report end of file.
  close(pipeFds[1]);
  int status = 0;
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(quiet.count()));
    if (r > 0) {
      char beats[256];
      if (read(pipeFds[0], beats, sizeof beats) > 0) continue;
      break;  // the child has ended (or closed its end)
    }
    if (r < 0 && errno == EINTR) continue;
    // Silent for too long: the stacks tell where it hangs.
    std::string stacks = stacksOf(pid);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(pipeFds[0]);
    return ::testing::AssertionFailure() << "the case made no progress for " << quiet.count()
                                         << " ms; its threads:\n" << stacks;
  }
  close(pipeFds[0]);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFEXITED(status)) {
    return ::testing::AssertionFailure() << "the case failed (status " << WEXITSTATUS(status)
                                         << "; its failures are printed above)";
  }
  return ::testing::AssertionFailure() << "the case died of signal " << WTERMSIG(status);
}

}  // namespace quillon::test
