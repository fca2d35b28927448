/*
 * Runs a Line on a background thread between two freshly opened ptys. The names are read before
 * the thread starts, and stop() sets the flag the line polls and then joins.
 */
#include "cable.hpp"

#include <pthread.h>

#include <string_view>

#include "line.hpp"

namespace linesim {
namespace {

std::string withoutDev(const std::string& path) {
    constexpr std::string_view prefix = "/dev/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

}  // namespace

Cable::Cable(const Options& options)
    : a_(openRawPty()), b_(openRawPty()), nameA_(withoutDev(a_.slavePath)), nameB_(withoutDev(b_.slavePath)) {
    thread_ = std::thread([this, options] {
        // Signals are for the program's own threads: keep them all blocked,
        // also while waiting.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        Line line(options, a_, b_, nullptr);
        line.run(&stopRequested_, all);
    });
}

Cable::~Cable() { stop(); }

void Cable::stop() {
    stopRequested_.store(true);
    // After one join the thread is no longer joinable, so the destructor can follow an explicit
    // stop().
    if (thread_.joinable()) thread_.join();
}

}  // namespace linesim
