#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linesim {

enum class NoiseDirection { AtoB, BtoA, Both };

struct Options {
    std::uint64_t baud = 0;  // 0: unlimited
    std::uint64_t latencyMs = 0;
    std::uint64_t queueLimit = 1u << 20;  // bytes a direction holds before it stops reading
    double flipRate = 0.0;
    double dropRate = 0.0;
    double burstRate = 0.0;          // chance per byte that a burst of noise starts
    std::uint64_t burstLength = 8;   // bytes each burst garbles
    std::uint64_t seed = 1;
    std::uint64_t noiseAfter = 0;
    std::optional<std::uint64_t> cutAfter;
    NoiseDirection direction = NoiseDirection::Both;
    // Pauses of the far end's reading (see Channel::Config), ascending.
    std::vector<std::uint64_t> pauseAfter;
    std::uint64_t pauseEvery = 0;
    std::uint64_t pauseMs = 0;
    NoiseDirection pauseDirection = NoiseDirection::Both;
    std::string logPath;
    std::string tracePath;
    bool traceData = false;  // the trace also shows each event's bytes, in hex
    bool stdinEofExit = false;
};

// Parses the command line; on a bad argument prints why to stderr and
// returns nothing.
std::optional<Options> parseOptions(int argc, char** argv);

}  // namespace linesim
