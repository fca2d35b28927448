#pragma once

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "options.hpp"
#include "pty.hpp"

namespace linesim {

// The same cable as the linesim program, run on a thread of the calling
// process, so that a program can make its own null-modem pair.
class Cable {
public:
    // Opens both pty pairs and starts carrying; throws std::system_error
    // when the ptys cannot be set up.
    explicit Cable(const Options& options);
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;
    ~Cable();

    // The two ends without "/dev/", e.g. "pts/7".
    const std::string& portA() const { return nameA_; }
    const std::string& portB() const { return nameB_; }

    // Stops carrying (within the loop's one-second wake-up) and joins.
    void stop();

private:
    PtyEnd a_;
    PtyEnd b_;
    std::string nameA_;
    std::string nameB_;
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
};

}  // namespace linesim
