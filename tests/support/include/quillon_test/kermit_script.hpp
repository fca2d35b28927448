#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon_test/peer_process.hpp"

namespace quillon::test {

struct KermitScript {
    enum class Profile {
        // Stop-and-wait, 94-byte packets, 1-byte checksum, no attributes, no
        // streaming: the smallest common ground.
        Restricted,
        // Leaves window, packet lengths, block check, attributes and streaming
        // to what C-Kermit negotiates by itself.
        Defaults,
    };
    enum class Action { Receive, Send };

    std::string line;  // "/dev/pts/N"
    Profile profile = Profile::Restricted;
    Action action = Action::Receive;
    std::vector<std::string> sendNames;  // relative to the peer's working folder
    std::uint32_t speed = 115200;
    int sendTimeout = 5;
    std::vector<std::string> extraSettings;  // appended before the action

    std::string text() const;
};

// Writes the command file and returns it.
std::filesystem::path writeKermitScript(const std::filesystem::path& file, const KermitScript& script);

// How C-Kermit has to be run on a command file: no init file, no banner,
// quit after the file; it opens the line itself, so its stdio goes to the log.
PeerOptions kermitPeer(const std::filesystem::path& commandFile, const std::filesystem::path& workDir,
                       const std::filesystem::path& logPath);

}  // namespace quillon::test
