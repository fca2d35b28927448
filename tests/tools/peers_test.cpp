// Real protocol peers talking to each other through the line simulator:
// proves the cable, the peer runner and the peer command lines together.

#include <gtest/gtest.h>

#include <chrono>

#include "quillon_test/files.hpp"
#include "quillon_test/kermit_script.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// The same name in both folders. XModem carries no file name, so its receiver is given this one;
// the other protocols pass it along from the sender.
const std::string kFile = "data.bin";

enum class Kind { Lrzsz, KermitRestricted, KermitDefaults };

struct PeerCase {
    const char* name;
    Kind kind;
    std::vector<std::string> sender;  // lrzsz only
    std::vector<std::string> receiver;
    LineSimOptions line;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

// Flips bits but drops nothing, and leaves the first 2048 bytes alone so the peers start on an
// undamaged line. The fixed seed keeps the simulator's choices repeatable.
LineSimOptions noisyAt(std::uint64_t baud) {
    LineSimOptions options;
    options.baud = baud;
    options.flipRate = 2e-4;
    options.noiseAfter = 2048;
    options.seed = 7;
    return options;
}

// Builds the options for one side of the transfer. The role goes into the names of the log and the
// script, so the two peers can share one folder without overwriting each other's files.
PeerOptions makePeer(const PeerCase& c, bool sending, const std::string& device,
                     const std::filesystem::path& workDir, const TempDir& dir) {
    std::string role = sending ? "sender" : "receiver";
    auto log = dir / (role + ".log");
    if (c.kind == Kind::Lrzsz) return lrzsz::peer(sending ? c.sender : c.receiver, device, workDir, log);

    KermitScript script;
    script.line = device;
    script.profile = c.kind == Kind::KermitRestricted ? KermitScript::Profile::Restricted
                                                      : KermitScript::Profile::Defaults;
    script.action = sending ? KermitScript::Action::Send : KermitScript::Action::Receive;
    // Only the sender names a file; a Kermit receiver learns the name from the protocol.
    if (sending) script.sendNames = {kFile};
    return kermitPeer(writeKermitScript(dir / (role + ".ksc"), script), workDir, log);
}

class PeerTransfer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerTransfer, DeliversTheFileThroughTheLine) {
    const PeerCase& c = GetParam();
    // The first word of an lrzsz command line is its program. Kermit cases have empty command
    // lines, so indexing them must stay inside this branch.
    std::vector<std::string> programs = c.kind == Kind::Lrzsz
                                            ? std::vector<std::string>{c.sender[0], c.receiver[0]}
                                            : std::vector<std::string>{"kermit"};
    for (const auto& program : programs) {
        if (!findProgram(program)) GTEST_SKIP() << program << " is not installed";
    }

    TempDir dir;
    auto from = dir.subdir("send");
    auto to = dir.subdir("receive");
    // A whole number of 1 KiB blocks, so XModem's padding leaves the file as is.
    writeFile(from / kFile, randomBytes(16 * 1024, 15));

    LineSim line(c.line);
    // The receiver is started first, on end B. Both peers are declared after the line, so they are
    // destroyed before the simulator they talk through.
    PeerProcess receiver(makePeer(c, false, line.pathB(), to, dir));
    PeerProcess sender(makePeer(c, true, line.pathA(), from, dir));

    // Both waits come before the checks, so either log is printed after its peer had its full
    // time. A peer still running gives an empty optional, which does not equal 0 and fails.
    auto sent = sender.wait(60s);
    auto received = receiver.wait(20s);
    EXPECT_EQ(sent, 0) << sender.logText();
    EXPECT_EQ(received, 0) << receiver.logText();
    EXPECT_TRUE(filesEqual(from / kFile, to / kFile));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerTransfer,
    ::testing::Values(
        PeerCase{"XModemChecksum", Kind::Lrzsz, lrzsz::xmodemSend(kFile, false),
                 lrzsz::xmodemReceive(kFile, false), {}},
        PeerCase{"XModem1KCrc", Kind::Lrzsz, lrzsz::xmodemSend(kFile, true), lrzsz::xmodemReceive(kFile, true), {}},
        PeerCase{"YModem", Kind::Lrzsz, lrzsz::ymodemSend({kFile}), lrzsz::ymodemReceive(), {}},
        PeerCase{"ZModem", Kind::Lrzsz, lrzsz::zmodemSend({kFile}), lrzsz::zmodemReceive(), {}},
        PeerCase{"ZModemNoisyAt115200", Kind::Lrzsz, lrzsz::zmodemSend({kFile}), lrzsz::zmodemReceive(),
                 noisyAt(115200)},
        PeerCase{"KermitRestricted", Kind::KermitRestricted, {}, {}, {}},
        PeerCase{"KermitDefaults", Kind::KermitDefaults, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::test
