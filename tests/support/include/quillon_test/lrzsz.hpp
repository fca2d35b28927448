#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quillon_test/peer_process.hpp"

namespace quillon::test::lrzsz {

// Command lines for the lrzsz programs. They speak on stdin/stdout and work
// in their current folder: senders read the named files from it, receivers
// write into it.
std::vector<std::string> xmodemReceive(const std::string& name, bool crc);  // rx -b [-c] NAME
std::vector<std::string> xmodemSend(const std::string& name, bool oneK);    // sx -b [-k] NAME
std::vector<std::string> ymodemReceive();                                   // rb -b -u -y
std::vector<std::string> ymodemSend(const std::vector<std::string>& names); // sb -b NAME...
std::vector<std::string> zmodemReceive();                                   // rz -b -y
std::vector<std::string> zmodemSend(const std::vector<std::string>& names); // sz -b NAME...

// A peer on a line-simulator end, through a socketpair.
PeerOptions peer(std::vector<std::string> argv, const std::string& device,
                 const std::filesystem::path& workDir, const std::filesystem::path& logPath);

}  // namespace quillon::test::lrzsz
