// quillon run as a user runs it: arguments, stdin, and stdout and stderr
// captured in files so that a test can read them while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillon::test {

// Descriptors to give a process as its stdin and stdout instead of the
// defaults (stdin /dev/null or text, stdout a file).
struct Streams {
  int in = -1;
  int out = -1;
};

class Process {
 public:
  // Runs the quillon built beside the tests with args. stdinText, when
  // given, is written to its stdin, which is then closed; otherwise stdin
  // is /dev/null.
  // env adds NAME=VALUE entries to the environment; program replaces quillon;
  // cwd, when given, is its working folder; streams replace stdin and stdout.
  Process(const std::filesystem::path& folder, std::vector<std::string> args,
          std::optional<std::string> stdinText = std::nullopt, const std::vector<std::string>& env = {},
          const std::string& program = QUILLON_CLI_PATH, const std::filesystem::path& cwd = {},
          Streams streams = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills it if it still runs

  // The exit status (128 + signal when killed), or nothing after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int number);

  std::string out() const;  // what it wrote so far
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
};

// Runs to the end (60 s at most) and returns the exit status.
struct Result {
  int status;
  std::string out;
  std::string err;
};
Result run(const std::filesystem::path& folder, std::vector<std::string> args);

}  // namespace quillon::test
