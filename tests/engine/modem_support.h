// Helpers for the modem tests: a modems file for the line provider, the
// Hayes modem emulator as a child process, and waiting on the line status
// (the calls that read it are the ones that let call events run).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"

namespace quillon::test {

// Writes a modems file and points the provider at it while it exists.
class ModemsFile {
 public:
  explicit ModemsFile(const std::string& text) {
    char name[] = "/tmp/quillon-modems-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
    setenv("QUILLON_MODEMS_FILE", path_.c_str(), 1);
  }
  ~ModemsFile() {
    unsetenv("QUILLON_MODEMS_FILE");
    std::remove(path_.c_str());
  }
  ModemsFile(const ModemsFile&) = delete;
  ModemsFile& operator=(const ModemsFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Ends a test's telephony session as an application ends it: every
// channel's port (a call's too) closed, then CloseTAPI.
inline void endTelephony() {
  for (int ch = 0; ch < 8; ++ch) ClosePort(ch);
  CloseTAPI();
}

// A telephony session for the length of a scope.
class Telephony {
 public:
  Telephony() : started_(InitTAPI()) {}
  ~Telephony() { endTelephony(); }
  Telephony(const Telephony&) = delete;
  Telephony& operator=(const Telephony&) = delete;
  // What InitTAPI returned.
  int started() const { return started_; }

 private:
  int started_;
};

// modemsim with one modem per number; ports() are their port names.
class ModemSim {
 public:
  explicit ModemSim(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      static char program[] = QUILLON_MODEMSIM_PATH;
      argv.push_back(program);
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string first;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
    close(out[0]);
    std::istringstream words(first);
    for (std::string w; words >> w;) ports_.push_back(w);
    if (ports_.empty()) throw std::runtime_error("modemsim gave no ports");
  }
  ~ModemSim() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ModemSim(const ModemSim&) = delete;
  ModemSim& operator=(const ModemSim&) = delete;
  const std::vector<std::string>& ports() const { return ports_; }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> ports_;
};

// Polls GetLineStatus until it reads want; the last value read.
inline int waitLineStatus(int channel, int want, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = GetLineStatus(channel);
  while (status != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    status = GetLineStatus(channel);
  }
  return status;
}

// Binds channel to modem index; 1 on success.
inline int bindModem(int channel, unsigned short modem) {
  return SetPortParam(channel, "", 115200, 8, 0, 0, 0, 1, modem);
}

}  // namespace quillon::test
