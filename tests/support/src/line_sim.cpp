/*
 * Starts the line simulator as a child process, learns the names of its two ports and ends it
 * again. LineSimOptions::arguments() builds the command line, the constructor spawns the program
 * and readPortNames() waits for its first output line. From then on running() and stop() share the
 * stored exit code, because a child can be reaped only once. lineSimDamage() stands apart and
 * reads the damage totals from a log.
 */
#include "quillon_test/line_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "spawn.hpp"

namespace quillon::test {

// Only the last line with counters is used, and each key is summed over all its occurrences there.
// A last line "flipped=2 dropped=1 garbled=0 flipped=3 dropped=0 garbled=4" gives 5 + 1 + 4 = 10.
// A log that is missing or has no such line gives 0.
long lineSimDamage(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find("flipped=") != std::string::npos) last = line;
  }
  long total = 0;
  for (const char* key : {"flipped=", "dropped=", "garbled="}) {
    std::string k(key);
    for (std::size_t at = last.find(k); at != std::string::npos; at = last.find(k, at + 1)) {
      total += std::stol(last.substr(at + k.size()));
    }
  }
  return total;
}

namespace {

// 17 significant digits bring a double back exactly when it is parsed: 0.1 becomes
// 0.10000000000000001.
std::string formatRate(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

// Options left at zero or empty are not passed, so the program's own defaults hold for them. The
// seed is passed even when it is 0.
std::vector<std::string> LineSimOptions::arguments() const {
    std::vector<std::string> args;
    auto add = [&args](const char* name, const std::string& value) {
        args.emplace_back(name);
        args.push_back(value);
    };
    if (baud != 0) add("--baud", std::to_string(baud));
    if (latencyMs != 0) add("--latency", std::to_string(latencyMs));
    if (queueLimit != 0) add("--queue", std::to_string(queueLimit));
    if (flipRate != 0.0) add("--flip-rate", formatRate(flipRate));
    if (dropRate != 0.0) add("--drop-rate", formatRate(dropRate));
    if (burstRate != 0.0) add("--burst-rate", formatRate(burstRate));
    if (burstLength != 0) add("--burst-length", std::to_string(burstLength));
    add("--seed", std::to_string(seed));
    if (noiseAfter != 0) add("--noise-after", std::to_string(noiseAfter));
    // An optional rather than a zero test, so that a cut after 0 bytes can be asked for.
    if (cutAfter) add("--cut-after", std::to_string(*cutAfter));
    if (!direction.empty()) add("--direction", direction);
    for (std::uint64_t at : pauseAfter) add("--pause-after", std::to_string(at));
    if (pauseEvery != 0) add("--pause-every", std::to_string(pauseEvery));
    if (pauseMs != 0) add("--pause-ms", std::to_string(pauseMs));
    if (!pauseDirection.empty()) add("--pause-direction", pauseDirection);
    if (!logPath.empty()) add("--log", logPath);
    // The extra arguments come after the ones made from the options.
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
}

// A non-empty environment variable wins over the path set at build time. The bare name is the last
// resort, and spawnChild() looks it up on PATH.
std::string defaultLineSimPath() {
    if (const char* env = std::getenv("QUILLON_LINESIM"); env != nullptr && *env != '\0') return env;
#ifdef QUILLON_LINESIM_PATH
    return QUILLON_LINESIM_PATH;
#else
    return "linesim";
#endif
}

LineSim::LineSim(const LineSimOptions& options) {
    std::string binary = options.binary.empty() ? defaultLineSimPath() : options.binary;
    std::vector<std::string> argv{binary};
    auto args = options.arguments();
    argv.insert(argv.end(), args.begin(), args.end());
    argv.emplace_back("--stdin-eof-exit");

    int inFds[2];
    int outFds[2];
    if (::pipe2(inFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    UniqueFd inRead(inFds[0]);
    // The write end stays open as long as this object needs the child. If the test process dies,
    // the kernel closes it and the child sees end of file on its stdin.
    stdinPipe_.reset(inFds[1]);
    if (::pipe2(outFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    UniqueFd outRead(outFds[0]);
    UniqueFd outWrite(outFds[1]);

    pid_ = detail::spawnChild(argv, "", {inRead.get(), outWrite.get(), STDERR_FILENO});
    // With the parent's copy closed, the child's exit shows as end of file in readPortNames()
    // instead of a wait for the full time-out.
    outWrite.reset();
    try {
        readPortNames(outRead.get(), options.startTimeout, binary);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the child must be
        // ended and reaped here.
        stop();
        throw;
    }
}

// The time-out covers the whole wait, not each read. Output may come in pieces, so "pts/3 pt" and
// "s/4\n" are joined before the line is parsed.
void LineSim::readPortNames(int fd, std::chrono::milliseconds timeout, const std::string& binary) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error(binary + " printed no port names within " +
                                     std::to_string(timeout.count()) + " ms (got '" + line + "')");
        }
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Nothing came in time: the check at the top of the loop decides whether to give up.
        if (ready <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // stop() supplies the exit code for the message. The constructor calls it again while
            // handling the exception and then just gets the stored code.
            throw std::runtime_error(binary + " ended its output before naming the ports (got '" + line +
                                     "', exit code " + std::to_string(stop()) + ")");
        }
        line.append(buffer, static_cast<std::size_t>(n));
        auto newline = line.find('\n');
        if (newline == std::string::npos) continue;
        std::istringstream words(line.substr(0, newline));
        std::string extra;
        // Exactly two words are accepted, both beginning with "pts/", as in "pts/3 pts/4". The
        // names are stored without a leading "/dev/".
        if (!(words >> portA_ >> portB_) || (words >> extra) || portA_.rfind("pts/", 0) != 0 ||
            portB_.rfind("pts/", 0) != 0) {
            throw std::runtime_error(binary + " printed an unexpected first line: '" +
                                     line.substr(0, newline) + "'");
        }
        return;
    }
}

LineSim::~LineSim() { stop(); }

// Also reaps the child once it has ended and keeps its exit code, so that later calls do not wait
// for a process ID that is no longer ours.
bool LineSim::running() {
    if (exitCode_) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        exitCode_ = detail::exitCodeOf(status);
        return false;
    }
    return r == 0;
}

// May be called repeatedly: after the first time it returns the stored code. A child that dies of
// the SIGTERM sent here gives 128 + 15 = 143.
int LineSim::stop() {
    if (exitCode_) return *exitCode_;
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // running() does the reaping, so this loop ends within about 5 ms of the child's exit, or
    // after three seconds.
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child outlasted SIGTERM. SIGKILL cannot be ignored, so the wait below may block.
    if (!exitCode_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitCode_ = detail::exitCodeOf(status);
    }
    stdinPipe_.reset();
    return *exitCode_;
}

}  // namespace quillon::test
