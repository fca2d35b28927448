/*
 * Builds the command lines for the lrzsz programs and the options to run them against a serial
 * device. Each argv goes to peer(), whose result configures a PeerProcess.
 */
#include "quillon_test/lrzsz.hpp"

namespace quillon::test::lrzsz {

// XMODEM carries no file name, so the receiver has to be told one; -c asks for CRC-16 instead of
// the checksum.
std::vector<std::string> xmodemReceive(const std::string& name, bool crc) {
    if (crc) return {"rx", "-b", "-c", name};
    return {"rx", "-b", name};
}

std::vector<std::string> xmodemSend(const std::string& name, bool oneK) {
    if (oneK) return {"sx", "-b", "-k", name};
    return {"sx", "-b", name};
}

// -y overwrites existing files and -u keeps upper-case names as sent.
std::vector<std::string> ymodemReceive() { return {"rb", "-b", "-u", "-y"}; }

std::vector<std::string> ymodemSend(const std::vector<std::string>& names) {
    std::vector<std::string> argv{"sb", "-b"};
    argv.insert(argv.end(), names.begin(), names.end());
    return argv;
}

std::vector<std::string> zmodemReceive() { return {"rz", "-b", "-y"}; }

std::vector<std::string> zmodemSend(const std::vector<std::string>& names) {
    std::vector<std::string> argv{"sz", "-b"};
    argv.insert(argv.end(), names.begin(), names.end());
    return argv;
}

PeerOptions peer(std::vector<std::string> argv, const std::string& device,
                 const std::filesystem::path& workDir, const std::filesystem::path& logPath) {
    PeerOptions options;
    options.argv = std::move(argv);
    options.device = device;
    options.workDir = workDir;
    options.logPath = logPath;
    // The program talks to a socket on stdin and stdout, and PeerProcess copies between that and
    // the device.
    options.viaSocketPair = true;
    return options;
}

}  // namespace quillon::test::lrzsz
