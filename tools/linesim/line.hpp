#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "channel.hpp"
#include "options.hpp"
#include "pty.hpp"

namespace linesim {

// The cable: copies master A to master B and back through two channels
// until asked to stop.
class Line {
public:
    // trace, when given, gets one line per read from or write to a master:
    // "<steady clock ns> <A|B> <r|w> <bytes>" (r: the program at that end
    // wrote them; w: they were delivered to it).
    Line(const Options& options, PtyEnd& a, PtyEnd& b, std::FILE* log, std::FILE* trace = nullptr);

    // Runs until *stop becomes non-zero (signal handlers set it; they are
    // only let through while waiting in ppoll) or stdin ends when watched.
    void run(const std::atomic<bool>* stop, const sigset_t& waitMask);

private:
    struct Side {
        int fd;
        char name;
        Channel* outgoing;  // bytes read from this master
        Channel* incoming;  // bytes written to this master
        bool writeBlocked = false;
        bool readFailed = false;
    };

    void readFrom(Side& side, Channel::Clock::time_point now);
    void flushTo(Side& side, Channel::Clock::time_point now);
    bool drainStdin();
    void logStats(const char* event);
    void traceEvent(const Side& side, char kind, const std::uint8_t* data, std::size_t size,
                    Channel::Clock::time_point now);

    Options options_;
    Channel aToB_;
    Channel bToA_;
    Side a_;
    Side b_;
    std::FILE* log_;
    std::FILE* trace_;
    std::uint64_t carried_ = 0;  // both directions, for --cut-after
    bool cut_ = false;
};

}  // namespace linesim
