// linesim: a null-modem cable between two pseudo-terminals, for tests.
//
// Usage
//   linesim [--baud N] [--latency MS] [--queue N] [--flip-rate P] [--drop-rate P]
//           [--burst-rate P] [--burst-length N]
//           [--seed S] [--noise-after N] [--cut-after N]
//           [--direction a2b|b2a|both] [--pause-after N]... [--pause-every N]
//           [--pause-ms MS] [--pause-direction a2b|b2a|both]
//           [--log FILE] [--trace FILE] [--stdin-eof-exit]
//
// On start-up linesim opens two pty pairs, sets both slaves raw (8-bit clean,
// CLOCAL, no flow control, no echo) and prints one line on stdout naming the
// two cable ends without the leading "/dev/":
//
//   pts/7 pts/8
//
// Whatever is written to the first end can be read from the second and the
// other way round. Each slave stays open inside linesim, so either end may be
// closed and reopened at any time; bytes sent towards a closed end wait in the
// kernel until it is opened again.
//
//   --baud N          pace each direction at N/10 bytes per second (8N1);
//                     0 or absent: as fast as the ptys go
//   --latency MS      one-way delay added to every byte, both directions
//   --queue N         bytes each direction holds before it stops reading its
//                     end (default 1 MiB): what the line and the far end's
//                     buffers hold, so a small one stands for a real line
//   --flip-rate P     chance per byte of flipping one random bit
//   --drop-rate P     chance per byte of losing it
//   --burst-rate P    chance per byte that a burst of noise starts there
//   --burst-length N  bytes a burst changes, each to another value (default 8)
//   --seed S          seed for the noise; the same seed and the same byte
//                     stream give the same damage
//   --noise-after N   leave the first N bytes of each direction untouched
//   --direction D     where the noise applies: a2b, b2a or both (default)
//   --pause-after N   once a direction has delivered N bytes, it delivers and
//                     reads nothing for --pause-ms MS: the far end stopped
//                     reading, so the writer meets a full line. Repeatable
//                     (one pause at each count); --pause-every N pauses
//                     after every N bytes. A pause longer than the transfer
//                     stands for a reader that never reads again.
//   --pause-direction D  which directions pause: a2b, b2a or both (default)
//   --cut-after N     after N bytes in total (both directions) carry nothing
//                     more; bytes are still read and thrown away
//   --trace-data      with --trace: each line also shows its bytes, in hex
//   --log FILE        append byte counts (start, once a second while busy,
//                     at the cut and at exit)
//   --trace FILE      write one line per read from or write to either end:
//                     the monotonic clock in ns, A or B, r (that end's program
//                     wrote the bytes) or w (delivered to it), byte count
//   --stdin-eof-exit  exit when stdin reaches end of file, so a test that
//                     dies cannot leave the cable running
//
// It stops on SIGTERM or SIGINT. Exit status 0, 2 for bad arguments, 1 when
// the ptys cannot be set up.

#include <atomic>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "line.hpp"
#include "options.hpp"
#include "pty.hpp"

namespace {

// Lock-free, so the signal handler may set it.
std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int) { stopRequested.store(true); }

// Blocks the stop signals everywhere except inside ppoll, so a signal can
// never slip in between checking the flag and going to sleep.
sigset_t installSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    sigdelset(&previous, SIGTERM);
    sigdelset(&previous, SIGINT);
    return previous;
}

std::string_view withoutDev(std::string_view path) {
    constexpr std::string_view prefix = "/dev/";
    if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = linesim::parseOptions(argc, argv);
    if (!options) return 2;
    sigset_t waitMask = installSignals();

    std::FILE* log = nullptr;
    if (!options->logPath.empty()) {
        log = std::fopen(options->logPath.c_str(), "ae");
        if (log == nullptr) {
            std::perror(options->logPath.c_str());
            return 2;
        }
    }

    std::FILE* trace = nullptr;
    if (!options->tracePath.empty()) {
        trace = std::fopen(options->tracePath.c_str(), "we");
        if (trace == nullptr) {
            std::perror(options->tracePath.c_str());
            return 2;
        }
        // Buffered: the trace must not slow the line it describes.
        std::setvbuf(trace, nullptr, _IOFBF, 1 << 20);
    }

    try {
        linesim::PtyEnd a = linesim::openRawPty();
        linesim::PtyEnd b = linesim::openRawPty();
        auto nameA = withoutDev(a.slavePath);
        auto nameB = withoutDev(b.slavePath);
        std::printf("%.*s %.*s\n", static_cast<int>(nameA.size()), nameA.data(),
                    static_cast<int>(nameB.size()), nameB.data());
        std::fflush(stdout);

        linesim::Line line(*options, a, b, log, trace);
        line.run(&stopRequested, waitMask);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "linesim: %s\n", error.what());
        if (log != nullptr) std::fclose(log);
        if (trace != nullptr) std::fclose(trace);
        return 1;
    }
    if (log != nullptr) std::fclose(log);
    if (trace != nullptr) std::fclose(trace);
    return 0;
}
