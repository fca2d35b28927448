// The helpers themselves: how they fail and what they pass on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "exchange.hpp"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/soak_requested.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Checks the test helpers themselves by giving them small programs and files whose outcome is
// known. This function writes a shell script into a temporary folder and makes it executable, so
// that LineSim can be started on a false simulator. PeerProcess is driven with sh commands that
// exit, hang, ignore signals or copy bytes through a line, and the exit code, log and files are
// compared afterwards. The remaining tests cover random data, file comparison, folder removal and
// the soak switch.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir / name;
    writeFile(path, Bytes(body.begin(), body.end()));
    ::chmod(path.c_str(), 0755);
    return path.string();
}

struct BadStartCase {
    const char* name;
    const char* body;  // shell script standing in for the simulator; empty: no such file
    const char* message;
};

void PrintTo(const BadStartCase& c, std::ostream* os) { *os << c.name; }

class LineSimStart : public ::testing::TestWithParam<BadStartCase> {};

// The constructor of LineSim has to throw by itself: each row gives it a program that never prints
// valid port names.
TEST_P(LineSimStart, FailsClearlyWithoutPortNames) {
    const BadStartCase& c = GetParam();
    TempDir dir;
    LineSimOptions options;
    // Looks at the first character of the body, so an empty string selects a path at which no file
    // was created.
    options.binary = *c.body ? script(dir, "fake", c.body) : (dir / "missing").string();
    // The Hangs row expects "500 ms" in its message, so the two have to change together.
    options.startTimeout = 500ms;
    auto started = std::chrono::steady_clock::now();
    try {
        LineSim line(options);
        FAIL() << "started with ports " << line.portA() << " " << line.portB();
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    // The sleeping scripts run for 30 s, so this bound shows that a failed start does not wait for
    // the child to finish on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// exec replaces the shell with sleep, so there is a single process to end and no sleep is left
// behind by a killed shell.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSimStart,
    ::testing::Values(BadStartCase{"Missing", "", "cannot run"},
                      BadStartCase{"ExitsSilently", "#!/bin/sh\nexit 0\n", "ended its output"},
                      BadStartCase{"Hangs", "#!/bin/sh\nexec sleep 30\n", "no port names within 500 ms"},
                      BadStartCase{"Garbage", "#!/bin/sh\necho hello\nexec sleep 30\n", "unexpected first line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSimStart, NamesTwoDistinctPtySlaves) {
    LineSim line;
    EXPECT_THAT(line.portA(), ::testing::MatchesRegex("pts/[0-9]+"));
    EXPECT_THAT(line.portB(), ::testing::MatchesRegex("pts/[0-9]+"));
    EXPECT_NE(line.portA(), line.portB());
    EXPECT_EQ(line.pathA(), "/dev/" + line.portA());
    EXPECT_TRUE(line.running());
    EXPECT_EQ(line.stop(), 0);
    EXPECT_FALSE(line.running());
}

// The timeout is the limit that PeerProcess puts on its child, apart from the 10 s that the test
// itself waits. Death by a signal is expected as 128 plus the signal's number: 143 for TERM and
// 137 for KILL.
struct ExitCase {
    const char* name;
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
    int exitCode;
    bool timedOut;
    const char* logged;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class PeerExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(PeerExit, ReportsExitCodeLogAndTimeOut) {
    const ExitCase& c = GetParam();
    TempDir dir;
    PeerOptions options;
    options.argv = c.argv;
    options.workDir = dir.path();
    options.logPath = dir / "peer.log";
    options.stdioToLog = true;
    options.timeout = c.timeout;
    PeerProcess peer(options);

    auto code = peer.wait(10s);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, c.exitCode);
    EXPECT_EQ(peer.timedOut(), c.timedOut);
    EXPECT_FALSE(peer.running());
    EXPECT_THAT(peer.logText(), HasSubstr(c.logged));
}

// An empty log text matches anything. The "/" after err is the start of the path that pwd prints.
// In KilledWhenItWillNotEnd the shell ignores TERM and sleep inherits that, so only KILL can end
// them. If just the sleep were ended, the shell would go on to echo and exit with 0, which the
// expected codes rule out.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerExit,
    ::testing::Values(ExitCase{"ExitCode", {"sh", "-c", "exit 3"}, 10s, 3, false, ""},
                      ExitCase{"LogsStdoutAndStderr", {"sh", "-c", "echo out; echo err >&2; pwd"}, 10s, 0, false,
                               "out\nerr\n/"},
                      ExitCase{"EndedAtTimeOut", {"sh", "-c", "sleep 30; echo late"}, 300ms, 128 + 15, true, ""},
                      ExitCase{"KilledWhenItWillNotEnd", {"sh", "-c", "trap '' TERM; sleep 30; echo late"}, 300ms,
                               128 + 9, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerProcess, RunsInItsWorkingFolder) {
    TempDir dir;
    PeerOptions options;
    // The relative name is what tests the folder: the file is found under dir only if the child
    // was started there.
    options.argv = {"sh", "-c", "echo here > mark"};
    options.workDir = dir.path();
    options.stdioToLog = true;
    PeerProcess peer(options);
    ASSERT_EQ(peer.wait(10s), 0);
    EXPECT_EQ(readFileText(dir / "mark"), "here\n");
}

TEST(PeerProcess, RefusesWhatCannotRun) {
    PeerOptions missing;
    missing.argv = {"no-such-program-anywhere"};
    missing.stdioToLog = true;
    // Braces are needed: with parentheses the statement would declare a new variable named missing
    // instead of constructing from the options.
    EXPECT_THROW(PeerProcess{missing}, std::runtime_error);

    // Neither a device nor stdioToLog is set, so the child would have nowhere to send its output.
    // That is refused as a wrong argument, even though the program itself exists.
    PeerOptions noDevice;
    noDevice.argv = {"true"};
    EXPECT_THROW(PeerProcess{noDevice}, std::invalid_argument);
}

struct StdioCase {
    const char* name;
    bool viaSocketPair;
};

void PrintTo(const StdioCase& c, std::ostream* os) { *os << c.name; }

class PeerStdio : public ::testing::TestWithParam<StdioCase> {};

// A program that writes and exits at once must still get all of it onto
// the line, and one that reads must get all that was sent.
TEST_P(PeerStdio, PassesEveryByteBothWays) {
    TempDir dir;
    LineSim line;
    UniqueFd far = openEnd(line.pathB());
    const Bytes payload = randomBytes(200000, 11);
    writeFile(dir / "payload.bin", payload);

    PeerOptions writer;
    writer.argv = {"cat", "payload.bin"};
    writer.workDir = dir.path();
    writer.device = line.pathA();
    writer.viaSocketPair = GetParam().viaSocketPair;
    PeerProcess cat(writer);
    EXPECT_TRUE(bytesEqual(payload, readUntilQuiet(far.get(), payload.size(), 3s)));
    EXPECT_EQ(cat.wait(10s), 0);

    // Copies the writer's folder, device and mode, so the second program uses the same end of the
    // same line once the first has exited.
    PeerOptions reader = writer;
    // head stops by itself after 50000 bytes, so the test needs no end of file on the line.
    reader.argv = {"sh", "-c", "head -c 50000 > got.bin"};
    PeerProcess head(reader);
    const Bytes sent(payload.begin(), payload.begin() + 50000);
    // End A belongs to the child process here, so -1 is passed for it and nothing is expected
    // back.
    exchange(-1, far.get(), {}, sent, {0, 0, 300ms, 10s});
    // The exit has to come before the file is read, or got.bin could still be incomplete.
    EXPECT_EQ(head.wait(10s), 0);
    EXPECT_TRUE(bytesEqual(sent, readFile(dir / "got.bin")));
}

INSTANTIATE_TEST_SUITE_P(Modes, PeerStdio,
                         ::testing::Values(StdioCase{"SocketPair", true}, StdioCase{"Direct", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Independent draws would leave out about five of the 256 values in 1000 bytes (256 *
// (255/256)^1000), so a change of the generator, the seed or the size can break the last check.
TEST(Files, RandomBytesAreRepeatableAndCoverEveryValue) {
    const Bytes bytes = randomBytes(1000, 12);
    EXPECT_EQ(bytes, randomBytes(1000, 12));
    EXPECT_NE(bytes, randomBytes(1000, 13));
    std::vector<bool> seen(256, false);
    for (auto b : bytes) seen[b] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

TEST(Files, ComparisonNamesTheFirstDifference) {
    TempDir dir;
    Bytes a = randomBytes(100, 14);
    Bytes b = a;
    // XOR with a nonzero mask changes the byte whatever its value, so offset 37 is sure to differ
    // and is the only one that does.
    b[37] ^= 0x40;
    writeFile(dir / "a", a);
    writeFile(dir / "b", b);
    writeFile(dir / "short", Bytes(a.begin(), a.begin() + 60));

    EXPECT_TRUE(filesEqual(dir / "a", dir / "a"));
    auto changed = filesEqual(dir / "a", dir / "b");
    EXPECT_FALSE(changed);
    EXPECT_THAT(changed.message(), HasSubstr("first difference at offset 37"));
    auto truncated = filesEqual(dir / "a", dir / "short");
    EXPECT_FALSE(truncated);
    EXPECT_THAT(truncated.message(), HasSubstr("expected 100 bytes, got 60"));
    // A file that is not there counts as a failed comparison, not as an exception.
    EXPECT_FALSE(filesEqual(dir / "a", dir / "missing"));
}

TEST(TempDir, RemovesItsFolderWithContents) {
    // Declared outside the block so that the path can still be asked for after the TempDir is
    // destroyed.
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        writeFile(dir.subdir("inner") / "file", Bytes(10, 1));
        // Without this check the last one would also pass if the folder had never been made.
        EXPECT_TRUE(std::filesystem::exists(kept / "inner" / "file"));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// Only QUILLON_SOAK=1 asks for the long rows: a 0 or an empty value left in
// an environment must not turn a CI run into a soak.
TEST(SoakRequested, OnlyOneAsksForTheLongForm) {
    // A copy, because the pointer from getenv may no longer be valid once the variable is changed.
    std::optional<std::string> before;
    if (const char* value = std::getenv("QUILLON_SOAK")) before = value;
    const struct {
        const char* value;  // nullptr: not set
        bool requested;
    } cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"", false}, {"yes", false}, {"10", false}};
    // The "10" row shows that the whole value counts and not just its first character.
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            ::unsetenv("QUILLON_SOAK");
        } else {
            ::setenv("QUILLON_SOAK", c.value, 1);
        }
        EXPECT_EQ(quillon::testing::soakRequested(), c.requested) << (c.value ? c.value : "(not set)");
    }
    // Puts the caller's setting back for tests that run later in the same process. The checks
    // above are not fatal, so a failing row does not skip this.
    if (before) {
        ::setenv("QUILLON_SOAK", before->c_str(), 1);
    } else {
        ::unsetenv("QUILLON_SOAK");
    }
}

}  // namespace
}  // namespace quillon::test
