#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon_test/unique_fd.hpp"

namespace quillon::test {

// How to start the line simulator; the fields map one to one onto its
// command-line options.
struct LineSimOptions {
    std::uint64_t baud = 0;  // 0: unlimited
    std::uint64_t latencyMs = 0;
    std::uint64_t queueLimit = 0;  // bytes each direction holds; 0: the simulator's default (1 MiB)
    double flipRate = 0.0;
    double dropRate = 0.0;
    double burstRate = 0.0;          // chance per byte that a burst of noise starts
    std::uint64_t burstLength = 0;   // 0: the simulator's default
    std::uint64_t seed = 1;
    std::uint64_t noiseAfter = 0;
    std::optional<std::uint64_t> cutAfter;
    std::string direction;  // "a2b", "b2a", "both"; empty: the simulator's default
    // The far end stops reading: after each count of pauseAfter (or every
    // pauseEvery bytes) a direction carries nothing for pauseMs.
    std::vector<std::uint64_t> pauseAfter;
    std::uint64_t pauseEvery = 0;
    std::uint64_t pauseMs = 0;
    std::string pauseDirection;  // as direction
    std::string logPath;
    std::vector<std::string> extraArgs;

    std::string binary;  // empty: defaultLineSimPath()
    std::chrono::milliseconds startTimeout{5000};

    std::vector<std::string> arguments() const;
};

// Bytes the simulator flipped, dropped or garbled in bursts, both ways, from the last counts
// line of its --log file (0 when there is none).
long lineSimDamage(const std::filesystem::path& log);

// The simulator the build made: $QUILLON_LINESIM if set, else the path
// compiled in by CMake, else "linesim" on PATH.
std::string defaultLineSimPath();

// A running line simulator. The constructor waits for the two port names
// and throws std::runtime_error if they do not come in time; the destructor
// stops and reaps the process. The simulator also exits by itself if this
// process dies, because it watches the pipe on its stdin.
class LineSim {
public:
    explicit LineSim(const LineSimOptions& options = {});
    LineSim(const LineSim&) = delete;
    LineSim& operator=(const LineSim&) = delete;
    ~LineSim();

    const std::string& portA() const { return portA_; }  // "pts/N"
    const std::string& portB() const { return portB_; }
    std::string pathA() const { return "/dev/" + portA_; }
    std::string pathB() const { return "/dev/" + portB_; }
    pid_t pid() const { return pid_; }

    bool running();
    // SIGTERM, then SIGKILL if it lingers; returns the exit code (128 + signal
    // when killed). Calling it again returns the same code.
    int stop();

private:
    void readPortNames(int fd, std::chrono::milliseconds timeout, const std::string& binary);

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    UniqueFd stdinPipe_;
    std::string portA_;
    std::string portB_;
};

}  // namespace quillon::test
