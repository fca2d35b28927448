/*
 * Turns the command line into an Options value, or prints the reason to stderr and returns
 * nothing. parseOptions() walks the arguments with getopt_long and hands each value to a small
 * strict parser that reports success as a bool. Checks that involve several options wait until all
 * arguments are read, so the order of options on the command line does not matter to them. The
 * option ids double as positions in the option table, which ties the enum and the table together.
 */
#include "options.hpp"

#include <getopt.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace linesim {
namespace {

// Takes a whole decimal number and writes out only on success. A leading minus is refused up front
// because strtoull would accept it and wrap, turning -1 into the largest value. Overflow shows up
// in errno, which must be cleared first, and trailing text such as the k in 10k leaves end short
// of the terminator.
bool parseCount(const char* text, std::uint64_t& out) {
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = value;
    return true;
}

bool parseProbability(const char* text, double& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    // The range test is written as a negation so that NaN, which strtod accepts and which fails
    // every comparison, is refused too. Both 0 and 1 are allowed.
    if (errno != 0 || *end != '\0' || !(value >= 0.0 && value <= 1.0)) return false;
    out = value;
    return true;
}

// The match is exact and case-sensitive; an unknown word leaves out unchanged.
bool parseDirection(const char* text, NoiseDirection& out) {
    if (std::strcmp(text, "a2b") == 0) {
        out = NoiseDirection::AtoB;
    } else if (std::strcmp(text, "b2a") == 0) {
        out = NoiseDirection::BtoA;
    } else if (std::strcmp(text, "both") == 0) {
        out = NoiseDirection::Both;
    } else {
        return false;
    }
    return true;
}

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--baud N] [--latency MS] [--queue N] [--flip-rate P] [--drop-rate P]\n"
                 "          [--burst-rate P] [--burst-length N] [--seed S] [--noise-after N] [--cut-after N]\n"
                 "          [--direction a2b|b2a|both] [--pause-after N]... [--pause-every N] [--pause-ms MS]\n"
                 "          [--pause-direction a2b|b2a|both] [--log FILE] [--trace FILE [--trace-data]]\n"
                 "          [--stdin-eof-exit]\n",
                 program);
}

// Values must follow the order of longOptions, because the error message finds an option's name at
// index id - 1: kSeed is 5 and "seed" sits at index 4. A new option therefore goes at the same
// place in both, at the end being simplest. Starting at 1 keeps that index from going negative.
enum OptionId {
    kBaud = 1,
    kLatency,
    kFlipRate,
    kDropRate,
    kSeed,
    kNoiseAfter,
    kCutAfter,
    kDirection,
    kLog,
    kTrace,
    kStdinEofExit,
    kHelp,
    kBurstRate,
    kBurstLength,
    kPauseAfter,
    kPauseEvery,
    kPauseMs,
    kPauseDirection,
    kTraceData,
    kQueue
};

}  // namespace

std::optional<Options> parseOptions(int argc, char** argv) {
    static const option longOptions[] = {
        {"baud", required_argument, nullptr, kBaud},
        {"latency", required_argument, nullptr, kLatency},
        {"flip-rate", required_argument, nullptr, kFlipRate},
        {"drop-rate", required_argument, nullptr, kDropRate},
        {"seed", required_argument, nullptr, kSeed},
        {"noise-after", required_argument, nullptr, kNoiseAfter},
        {"cut-after", required_argument, nullptr, kCutAfter},
        {"direction", required_argument, nullptr, kDirection},
        {"log", required_argument, nullptr, kLog},
        {"trace", required_argument, nullptr, kTrace},
        {"stdin-eof-exit", no_argument, nullptr, kStdinEofExit},
        {"help", no_argument, nullptr, kHelp},
        {"burst-rate", required_argument, nullptr, kBurstRate},
        {"burst-length", required_argument, nullptr, kBurstLength},
        {"pause-after", required_argument, nullptr, kPauseAfter},
        {"pause-every", required_argument, nullptr, kPauseEvery},
        {"pause-ms", required_argument, nullptr, kPauseMs},
        {"pause-direction", required_argument, nullptr, kPauseDirection},
        {"trace-data", no_argument, nullptr, kTraceData},
        {"queue", required_argument, nullptr, kQueue},
        {nullptr, 0, nullptr, 0},
    };

    Options options;
    // optind is global to getopt; setting it makes the scan start at the first argument even if
    // something parsed before.
    optind = 1;
    for (;;) {
        int id = getopt_long(argc, argv, "", longOptions, nullptr);
        if (id == -1) break;
        bool ok = true;
        std::uint64_t count = 0;
        switch (id) {
            case kBaud: ok = parseCount(optarg, options.baud); break;
            case kLatency: ok = parseCount(optarg, options.latencyMs); break;
            case kQueue: ok = parseCount(optarg, options.queueLimit) && options.queueLimit > 0; break;
            case kFlipRate: ok = parseProbability(optarg, options.flipRate); break;
            case kDropRate: ok = parseProbability(optarg, options.dropRate); break;
            case kSeed: ok = parseCount(optarg, options.seed); break;
            case kNoiseAfter: ok = parseCount(optarg, options.noiseAfter); break;
            // Zero is a valid value here and differs from leaving the option out: the optional is
            // then set, and the line cuts at its first successful read. count is stored even when
            // parsing failed, which does no harm as the options are then dropped.
            case kCutAfter:
                ok = parseCount(optarg, count);
                options.cutAfter = count;
                break;
            case kDirection: ok = parseDirection(optarg, options.direction); break;
            case kBurstRate: ok = parseProbability(optarg, options.burstRate); break;
            case kBurstLength: ok = parseCount(optarg, options.burstLength) && options.burstLength > 0; break;
            case kPauseAfter:
                ok = parseCount(optarg, count) && count > 0;
                options.pauseAfter.push_back(count);
                break;
            case kPauseEvery: ok = parseCount(optarg, options.pauseEvery) && options.pauseEvery > 0; break;
            case kPauseMs: ok = parseCount(optarg, options.pauseMs); break;
            case kPauseDirection: ok = parseDirection(optarg, options.pauseDirection); break;
            case kLog: options.logPath = optarg; break;
            case kTrace: options.tracePath = optarg; break;
            case kTraceData: options.traceData = true; break;
            case kStdinEofExit: options.stdinEofExit = true; break;
            // Unknown options and missing arguments land here, and so does --help, which therefore
            // also returns nothing.
            default: usage(argv[0]); return std::nullopt;
        }
        // Only options that require an argument can clear ok, so optarg is set here. The name
        // comes from the table, so an abbreviated option is reported in full.
        if (!ok) {
            std::fprintf(stderr, "%s: bad value '%s' for --%s\n", argv[0], optarg,
                         longOptions[id - 1].name);
            return std::nullopt;
        }
    }
    // A pause needs both a place and a length, so one without the other is refused. An explicit
    // --pause-ms 0 counts as no length.
    bool pauses = !options.pauseAfter.empty() || options.pauseEvery > 0;
    if (pauses != (options.pauseMs > 0)) {
        std::fprintf(stderr, "%s: --pause-ms goes with --pause-after or --pause-every\n", argv[0]);
        return std::nullopt;
    }
    // The option may be repeated in any order, while Options promises ascending counts. 300, 100,
    // 300 becomes 100, 300, since a count given twice means one pause.
    std::sort(options.pauseAfter.begin(), options.pauseAfter.end());
    options.pauseAfter.erase(std::unique(options.pauseAfter.begin(), options.pauseAfter.end()),
                             options.pauseAfter.end());
    // By default getopt_long moves plain words behind the options, so optind now points at the
    // first leftover, if there is one.
    if (optind != argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
        usage(argv[0]);
        return std::nullopt;
    }
    return options;
}

}  // namespace linesim
