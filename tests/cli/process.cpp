/*
 * Forks and execs a program whose stderr, and stdout unless a stream replaces it, go to files
 * numbered per process, so that out() and err() can read them at any time. The constructor writes
 * the whole stdin text before it returns. status_ stays empty until wait() reaps the child;
 * signal() and the destructor test it so as not to signal a pid the system may have given to
 * another process.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "quillon_test/files.hpp"

namespace quillon::test {
namespace {

int counter = 0;

}  // namespace

extern "C" char** environ;

Process::Process(const std::filesystem::path& folder, std::vector<std::string> args,
                 std::optional<std::string> stdinText, const std::vector<std::string>& env,
                 const std::string& program, const std::filesystem::path& cwd, Streams streams) {
  ++counter;
  outPath_ = folder / ("out-" + std::to_string(counter) + ".txt");
  errPath_ = folder / ("err-" + std::to_string(counter) + ".txt");
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // The pointers refer into args, which must not change from here until execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork: the child only calls what is safe there.
  std::vector<std::string> environment(env);
  // Inherited entries come last, so a lookup that takes the first match finds the caller's value.
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int input[2] = {-1, -1};
  if (stdinText && pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = streams.in >= 0 ? streams.in : stdinText ? input[0] : open("/dev/null", O_RDONLY);
    int out = streams.out >= 0 ? streams.out : open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The copies dup2 makes lack O_CLOEXEC, while the pipe's own ends close at execve; a write end
    // left open in the child would keep it from seeing the end of its input.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    ::signal(SIGINT, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (stdinText) {
    // While the parent held a read end too, a write after the child's death would not fail with
    // EPIPE.
    close(input[0]);
    // The program may end before it reads its input (a port it refuses):
    // a write into a pipe with no reader then must fail with EPIPE, not
    // end the test with SIGPIPE. Blocked in this thread only, and a
    // SIGPIPE the write raised is taken before the mask is restored.
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    std::size_t done = 0;
    while (done < stdinText->size()) {
      ssize_t n = write(input[1], stdinText->data() + done, stdinText->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(input[1]);
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void Process::signal(int number) {
  if (!status_) kill(pid_, number);
}

std::string Process::out() const { return readFileText(outPath_); }
std::string Process::err() const { return readFileText(errPath_); }

Result run(const std::filesystem::path& folder, std::vector<std::string> args) {
  Process p(folder, std::move(args));
  auto status = p.wait(std::chrono::seconds(60));
  // A timeout gives -1; the files are read before p is destroyed, which kills a program still
  // running.
  return {status.value_or(-1), p.out(), p.err()};
}

}  // namespace quillon::test
