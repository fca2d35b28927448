// The line simulator seen from its two ends, the way the library sees it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <unistd.h>

#include "exchange.hpp"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Starts the line simulator, opens both of its ends and checks what comes out against what was put
// in: byte for byte, or by count, time, log and trace. A typical test fills a LineSimOptions,
// constructs a LineSim from it, opens the ends through this struct and runs an exchange. The line
// has to exist before its ends, which take their paths from it; declared in that order, the ends
// also close before the line is destroyed. Tests that read a LineSim's log or trace stop the line
// first. Random data is seeded, so each run sends the same bytes.
struct Ends {
    explicit Ends(const LineSim& line) : a(openEnd(line.pathA())), b(openEnd(line.pathB())) {}
    UniqueFd a;
    UniqueFd b;
};

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<int> exitCode;  // nothing: still running after a while
    const char* logRegex;
};

// GoogleTest finds this overload through the type's namespace and prints the row's name when it
// describes the parameter, so it has to stay in the same namespace as the struct.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class LineSimCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Run as a plain program with stdin at end of file from the start.
TEST_P(LineSimCommandLine, ExitsOrRunsAsTold) {
    const CommandLineCase& c = GetParam();
    TempDir dir;
    PeerOptions options;
    options.argv = {defaultLineSimPath()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.logPath = dir / "out.log";
    options.stdioToLog = true;
    PeerProcess linesim(options);

    // The condition asks whether a code is present, not whether it is nonzero: StdinEofExit
    // expects 0 and still gets the 5 s wait. A row without a code waits 500 ms and expects an
    // empty optional, which means that the program is still running.
    EXPECT_EQ(linesim.wait(c.exitCode ? 5000ms : 500ms), c.exitCode);
    // The pattern has to match the whole log, not a part of it. The port rows thus also prove that
    // nothing but the one line was printed, and the error rows need .* on both sides of their
    // message.
    EXPECT_THAT(linesim.logText(), ::testing::MatchesRegex(c.logRegex));
}

// Rows with exit code 2 are command lines that the program refuses. They cover text that is no
// number, a number out of range, an unknown word, an argument without an option, and an option
// whose partner is absent. The lambda turns the row's name into the test's name, so names must be
// unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSimCommandLine,
    ::testing::Values(
        CommandLineCase{"StdinEofExit", {"--stdin-eof-exit", "--baud", "9600"}, 0, "pts/[0-9]+ pts/[0-9]+\n"},
        CommandLineCase{"RunsUntilSignalled", {"--latency", "5", "--seed", "3"}, std::nullopt,
                        "pts/[0-9]+ pts/[0-9]+\n"},
        CommandLineCase{"BadNumber", {"--baud", "fast"}, 2, ".*bad value 'fast' for --baud.*"},
        CommandLineCase{"RateAboveOne", {"--drop-rate", "1.5"}, 2, ".*bad value '1.5' for --drop-rate.*"},
        CommandLineCase{"EmptyBurst", {"--burst-length", "0"}, 2, ".*bad value '0' for --burst-length.*"},
        CommandLineCase{"BadDirection", {"--direction", "up"}, 2, ".*bad value 'up' for --direction.*"},
        CommandLineCase{"StrayArgument", {"extra"}, 2, ".*unexpected argument 'extra'.*"},
        CommandLineCase{"PauseWithoutLength", {"--pause-after", "10"}, 2,
                        ".*--pause-ms goes with --pause-after or --pause-every.*"},
        CommandLineCase{"PauseAtZero", {"--pause-after", "0", "--pause-ms", "5"}, 2,
                        ".*bad value '0' for --pause-after.*"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends 1 MiB (1 << 20 bytes) each way at once. The two seeds differ, so bytes that came back to
// their own sender could not pass for the other side's data.
TEST(LineSim, CarriesMegabytesBothWaysIntactAtFullSpeed) {
    LineSim line;
    Ends ends(line);
    const Bytes fromA = randomBytes(1 << 20, 1);
    const Bytes fromB = randomBytes(1 << 20, 2);

    Exchange got = exchangeAll(ends.a.get(), ends.b.get(), fromA, fromB);

    EXPECT_TRUE(bytesEqual(fromA, got.atB));
    EXPECT_TRUE(bytesEqual(fromB, got.atA));
    // The rate counts both directions together, hence 2.0 MiB over the time to the last byte. It
    // is printed for information and not asserted, as it depends on the machine.
    std::cout << "2 MiB through the cable in " << got.lastByteSeconds << " s ("
              << 2.0 / got.lastByteSeconds << " MiB/s)\n";
}

// The nominal time counts ten bits on the line for each byte, plus the latency. 1920 bytes at 9600
// baud are 960 bytes a second, so 2.0 s; 3840 bytes at 38400 baud take 1.0 s, and 300 ms of
// latency make it 1.3 s. A baud of 0 adds no time for the bytes, which leaves the 0.4 s of
// LatencyOnly.
struct PacingCase {
    const char* name;
    std::uint64_t baud;
    std::uint64_t latencyMs;
    std::size_t fromA;
    std::size_t fromB;
    double nominalSeconds;
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class LineSimPacing : public ::testing::TestWithParam<PacingCase> {};

// The time is the feature here, so it is asserted, with generous margins.
// The upper bound for the two-way case shows each direction has its own
// budget rather than sharing one.
TEST_P(LineSimPacing, TakesAboutTheNominalTime) {
    const PacingCase& c = GetParam();
    LineSimOptions options;
    options.baud = c.baud;
    options.latencyMs = c.latencyMs;
    LineSim line(options);
    Ends ends(line);
    const Bytes fromA = randomBytes(c.fromA, 3);
    const Bytes fromB = randomBytes(c.fromB, 4);

    // The exchange ends once both counts are in. The quiet time of 5 s is far above the largest
    // latency in the table, so the silence before the first byte is not taken for the end.
    Exchange got = exchange(ends.a.get(), ends.b.get(), fromA, fromB,
                            {fromA.size(), fromB.size(), 5s, 60s});

    // Fatal checks, because the time of an incomplete transfer says nothing about the pacing.
    ASSERT_TRUE(bytesEqual(fromA, got.atB));
    ASSERT_TRUE(bytesEqual(fromB, got.atA));
    // For a nominal 2.0 s the bounds are 1.6 s and 3.5 s. Two directions sharing one budget would
    // need 4.0 s for BothWaysAt9600 and miss the upper bound. The fixed half second gives short
    // rows room for scheduling delays.
    EXPECT_GE(got.lastByteSeconds, 0.8 * c.nominalSeconds);
    EXPECT_LE(got.lastByteSeconds, 1.5 * c.nominalSeconds + 0.5);
    std::cout << c.name << ": " << got.lastByteSeconds << " s for nominal " << c.nominalSeconds << " s\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSimPacing,
    ::testing::Values(PacingCase{"OneWayAt9600", 9600, 0, 1920, 0, 2.0},
                      PacingCase{"BothWaysAt9600", 9600, 0, 1920, 1920, 2.0},
                      PacingCase{"LatencyOnly", 0, 400, 16, 16, 0.4},
                      PacingCase{"PacedWithLatency", 38400, 300, 3840, 0, 1.3}),
    [](const auto& info) { return std::string(info.param.name); });

// The two flags name the directions that must arrive changed; a direction whose flag is false must
// arrive whole. They have to agree with the direction string and the rates of the same row.
struct NoiseCase {
    const char* name;
    double flipRate;
    double dropRate;
    std::uint64_t noiseAfter;
    const char* direction;
    bool damagesAtoB;
    bool damagesBtoA;
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

// One run of 64 KiB each way through a noisy line.
Exchange noisyRun(const NoiseCase& c, std::uint64_t seed, const Bytes& fromA, const Bytes& fromB) {
    // Each run starts a simulator of its own, so the seed's sequence begins afresh and no bytes
    // are left over from an earlier run.
    LineSimOptions options;
    options.flipRate = c.flipRate;
    options.dropRate = c.dropRate;
    options.noiseAfter = c.noiseAfter;
    options.direction = c.direction;
    options.seed = seed;
    LineSim line(options);
    Ends ends(line);
    // When bytes are dropped the expected counts are never reached, and the 400 ms of quiet end
    // the run instead.
    return exchange(ends.a.get(), ends.b.get(), fromA, fromB, {fromA.size(), fromB.size(), 400ms, 30s});
}

::testing::AssertionResult onlySingleBitFlips(const Bytes& sent, const Bytes& got) {
    // The loop below indexes both vectors by the length of the first, so unequal lengths have to
    // be turned away here.
    if (sent.size() != got.size()) {
        return ::testing::AssertionFailure() << "size changed from " << sent.size() << " to " << got.size();
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // XOR leaves a 1 for each bit that differs: 0x41 against 0x43 gives 0x02, one bit. The
        // cast is needed because the XOR of two bytes is a signed int and std::popcount takes only
        // unsigned types.
        int bits = std::popcount(static_cast<unsigned>(sent[i] ^ got[i]));
        if (bits > 1) return ::testing::AssertionFailure() << bits << " bits differ at offset " << i;
    }
    return ::testing::AssertionSuccess();
}

// Dropping bytes leaves the others in order.
::testing::AssertionResult isSubsequence(const Bytes& sent, const Bytes& got) {
    // Greedy match: j moves on only when the next byte that arrived is found in what was sent. For
    // 1 2 3 4 sent and 1 3 4 received, j reaches 3 and the check passes; for 3 1 received it stops
    // at 1, as no 1 follows the 3. Nothing received passes too.
    std::size_t j = 0;
    for (std::size_t i = 0; i < sent.size() && j < got.size(); ++i) {
        if (sent[i] == got[j]) ++j;
    }
    if (j == got.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "byte " << j << " of what arrived was never sent at that point";
}

// Picks the checks that the row's rates allow. With flips alone the length must hold, with drops
// alone the order must hold, and with both only the clean start and the shorter length can be
// checked, because a flipped byte no longer matches what was sent.
void expectDamage(const NoiseCase& c, bool damaged, const Bytes& sent, const Bytes& got) {
    if (!damaged) {
        EXPECT_TRUE(bytesEqual(sent, got));
        return;
    }
    EXPECT_NE(sent, got);
    // Limited to what arrived, so that the ranges below stay inside it even if the line delivered
    // less than the clean start. With noiseAfter at 0 both ranges are empty and compare equal.
    std::size_t clean = std::min<std::size_t>(c.noiseAfter, got.size());
    EXPECT_TRUE(bytesEqual(Bytes(sent.begin(), sent.begin() + clean), Bytes(got.begin(), got.begin() + clean)));
    if (c.dropRate == 0.0) { EXPECT_TRUE(onlySingleBitFlips(sent, got)); }
    if (c.dropRate > 0.0) { EXPECT_LT(got.size(), sent.size()); }
    if (c.flipRate == 0.0) { EXPECT_TRUE(isSubsequence(sent, got)); }
}

class LineSimNoise : public ::testing::TestWithParam<NoiseCase> {};

// Runs the same bytes three times, each through a new simulator. Seed 42 twice must give identical
// output, so the damage may not depend on timing or on how the bytes were grouped in reads; seed
// 43 must give something else.
TEST_P(LineSimNoise, DamagesAsAskedAndTheSameSeedRepeatsIt) {
    const NoiseCase& c = GetParam();
    const Bytes fromA = randomBytes(64 * 1024, 5);
    const Bytes fromB = randomBytes(64 * 1024, 6);

    Exchange first = noisyRun(c, 42, fromA, fromB);
    expectDamage(c, c.damagesAtoB, fromA, first.atB);
    expectDamage(c, c.damagesBtoA, fromB, first.atA);

    Exchange again = noisyRun(c, 42, fromA, fromB);
    EXPECT_TRUE(bytesEqual(first.atB, again.atB));
    EXPECT_TRUE(bytesEqual(first.atA, again.atA));

    Exchange otherSeed = noisyRun(c, 43, fromA, fromB);
    // Only damaged directions are compared, because an untouched one delivers the sent bytes under
    // either seed.
    if (c.damagesAtoB) { EXPECT_NE(first.atB, otherSeed.atB); }
    if (c.damagesBtoA) { EXPECT_NE(first.atA, otherSeed.atA); }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSimNoise,
    ::testing::Values(NoiseCase{"Flips", 0.01, 0.0, 0, "both", true, true},
                      NoiseCase{"Drops", 0.0, 0.01, 0, "both", true, true},
                      NoiseCase{"FlipsAndDrops", 0.005, 0.005, 0, "both", true, true},
                      NoiseCase{"CleanStart", 0.01, 0.01, 8192, "both", true, true},
                      NoiseCase{"OnlyAtoB", 0.01, 0.01, 0, "a2b", true, false},
                      NoiseCase{"OnlyBtoA", 0.01, 0.0, 0, "b2a", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Bursts change runs of consecutive bytes, every byte of a run, and keep
// the length; the log counts what they changed, and a seed repeats them.
TEST(LineSim, BurstsGarbleRunsOfTheGivenLength) {
    TempDir dir;
    const Bytes fromA = randomBytes(64 * 1024, 5);
    // Each call writes a log under its own name, so the log of the first run is still there to be
    // counted after the loop.
    auto run = [&](std::uint64_t seed, const std::string& log) {
        LineSimOptions options;
        options.burstRate = 2e-4;
        options.burstLength = 12;
        options.noiseAfter = 1000;
        options.direction = "a2b";
        options.seed = seed;
        options.logPath = (dir / log).string();
        LineSim line(options);
        Ends ends(line);
        Exchange got = exchange(ends.a.get(), ends.b.get(), fromA, {}, {fromA.size(), 0, 400ms, 30s});
        // The line is stopped before anyone opens its log, so nothing more is written to the log
        // while it is read.
        line.stop();
        return got.atB;
    };
    Bytes first = run(42, "first.log");
    // Fatal, as the loop below reads both vectors at the same index.
    ASSERT_EQ(first.size(), fromA.size());
    std::vector<std::size_t> runs;  // lengths of the runs of changed bytes
    std::size_t changed = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i] == fromA[i]) continue;
        ASSERT_GE(i, 1000u) << "damage inside the clean start";
        ++changed;
        // A changed byte after an unchanged one opens a new run. Damage at offsets 2000 to 2011
        // pushes one 0 at 2000 and counts it up to 12. A burst byte that happened to keep its
        // value would split the run and fail the multiple-of-12 check, so this also tests that a
        // burst changes each of its bytes.
        if (i == 0 || first[i - 1] == fromA[i - 1]) runs.push_back(0);
        ++runs.back();
    }
    ASSERT_FALSE(runs.empty());
    // Two bursts may touch and make one run: every run is a whole number of bursts.
    for (std::size_t length : runs) EXPECT_EQ(length % 12, 0u) << length;
    // The simulator's own count in the log has to equal the number of differing bytes found here.
    EXPECT_EQ(lineSimDamage(dir / "first.log"), static_cast<long>(changed));
    EXPECT_TRUE(bytesEqual(first, run(42, "again.log")));
    EXPECT_NE(first, run(43, "other.log"));
}

// The allowance counts bytes of both directions together, not of each one.
struct CutCase {
    const char* name;
    std::uint64_t cutAfter;
    std::size_t fromA;
    std::size_t fromB;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class LineSimCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(LineSimCut, CarriesNothingPastTheCutButKeepsRunning) {
    const CutCase& c = GetParam();
    TempDir dir;
    LineSimOptions options;
    options.cutAfter = c.cutAfter;
    options.logPath = (dir / "line.log").string();
    LineSim line(options);
    Ends ends(line);
    const Bytes fromA = randomBytes(c.fromA, 7);
    const Bytes fromB = randomBytes(c.fromB, 8);

    // Both rows send more than the allowance, so the expected counts stay out of reach and the 500
    // ms of quiet end the exchange.
    Exchange got = exchange(ends.a.get(), ends.b.get(), fromA, fromB, {fromA.size(), fromB.size(), 500ms, 30s});

    // Whatever got through is the start of what was sent, and no more than
    // the allowance in total.
    EXPECT_TRUE(bytesEqual(Bytes(fromA.begin(), fromA.begin() + got.atB.size()), got.atB));
    EXPECT_TRUE(bytesEqual(Bytes(fromB.begin(), fromB.begin() + got.atA.size()), got.atA));
    // OneWay gives min(4000, 10000) = 4000 and BothWaysAtOnce min(3000, 5000) = 3000. How the 3000
    // split between the directions depends on timing, so only the sum is checked.
    EXPECT_EQ(got.atA.size() + got.atB.size(), std::min<std::size_t>(c.cutAfter, c.fromA + c.fromB));

    // Expecting one byte at each end keeps the exchange waiting for a leak until the line has been
    // quiet for 500 ms.
    Exchange after = exchange(ends.a.get(), ends.b.get(), Bytes(1000, 0x55), Bytes(1000, 0xAA),
                              {1, 1, 500ms, 5s});
    EXPECT_TRUE(after.atA.empty());
    EXPECT_TRUE(after.atB.empty());
    // Has to be asked before stop(), whose result of 0 then shows that the cut line still ends
    // normally.
    EXPECT_TRUE(line.running());
    EXPECT_EQ(line.stop(), 0);
    // The leading newline ties the match to the start of a line that is not the log's first.
    EXPECT_THAT(readFileText(dir / "line.log"), ::testing::HasSubstr("\ncut "));
}

INSTANTIATE_TEST_SUITE_P(Cases, LineSimCut,
                         ::testing::Values(CutCase{"OneWay", 4000, 10000, 0},
                                           CutCase{"BothWaysAtOnce", 3000, 2500, 2500}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both ways at once through the line's ends; everything must arrive.
void exchangeWhole(const LineSim& line, const Bytes& fromA, const Bytes& fromB) {
    // A failed ASSERT returns only from this helper, not from the test that called it, so callers
    // check HasFatalFailure() afterwards. The 2 s of quiet must stay longer than the pauses of the
    // tests that use it, or a pause would end the exchange early.
    Ends ends(line);
    Exchange got = exchange(ends.a.get(), ends.b.get(), fromA, fromB, {fromA.size(), fromB.size(), 2s, 30s});
    ASSERT_TRUE(bytesEqual(fromA, got.atB));
    ASSERT_TRUE(bytesEqual(fromB, got.atA));
}

// The trace accounts for every byte each way, in time order, and a paced
// line's deliveries take the line's time: benchmarks take wall times, byte
// counts and reaction times from it.
TEST(LineSim, TracesEveryReadAndWriteInTimeOrder) {
    TempDir dir;
    LineSimOptions options;
    options.baud = 115200;
    options.extraArgs = {"--trace", (dir / "line.trace").string()};
    LineSim line(options);
    const Bytes fromA = randomBytes(4000, 5);
    const Bytes fromB = randomBytes(300, 6);
    exchangeWhole(line, fromA, fromB);
    if (HasFatalFailure()) return;
    line.stop();

    std::ifstream trace(dir / "line.trace");
    std::map<std::string, std::size_t> bytes;
    std::map<std::string, std::pair<long long, long long>> span;  // first and last event
    long long previous = 0;
    long long t = 0;
    std::string side, kind;
    std::size_t n = 0;
    // Each record is a time, a side, a kind and a byte count. The loop ends at the end of the file
    // or at the first record that does not have this form.
    while (trace >> t >> side >> kind >> n) {
        EXPECT_GE(t, previous);
        previous = t;
        EXPECT_GT(n, 0u);
        // The key joins side and kind: "Ar" is what the simulator read at end A and "Bw" what it
        // wrote at end B. Bytes from A to B therefore appear once under each of the two.
        std::string key = side + kind;
        bytes[key] += n;
        if (!span.count(key)) span[key] = {t, t};
        span[key].second = t;
    }
    EXPECT_EQ(bytes["Ar"], fromA.size());
    EXPECT_EQ(bytes["Bw"], fromA.size());
    EXPECT_EQ(bytes["Br"], fromB.size());
    EXPECT_EQ(bytes["Aw"], fromB.size());
    // Trace times are in nanoseconds. At 115200 baud the line carries 11520 bytes a second, so
    // 4000 bytes take about 0.35 s and the bound is about 0.28 s. The margin also covers the first
    // write, whose own duration lies outside the span.
    double delivering = (span["Bw"].second - span["Bw"].first) / 1e9;
    EXPECT_GE(delivering, 0.8 * fromA.size() / 11520.0);
}

// Counts in pauseAfter need not be sorted: TwoCounts gives 70000 before 20000, yet the gaps come
// in the order in which the bytes reach them.
struct PauseCase {
    const char* name;
    std::vector<std::uint64_t> pauseAfter;
    std::uint64_t pauseEvery;
    std::string direction;
    std::vector<std::size_t> gapsAt;  // counts delivered to B when each pause began
    bool bToAPauses;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class LineSimPause : public ::testing::TestWithParam<PauseCase> {};

// A pause holds a direction still at exactly its count, for its length,
// loses nothing, and leaves the other direction alone unless it pauses too.
TEST_P(LineSimPause, HoldsTheDirectionAtItsCountAndLosesNothing) {
    const PauseCase& c = GetParam();
    constexpr std::uint64_t kPauseMs = 400;
    TempDir dir;
    LineSimOptions options;
    options.pauseAfter = c.pauseAfter;
    options.pauseEvery = c.pauseEvery;
    options.pauseMs = kPauseMs;
    options.pauseDirection = c.direction;
    options.logPath = (dir / "line.log").string();
    options.extraArgs = {"--trace", (dir / "line.trace").string()};
    LineSim line(options);
    const Bytes fromA = randomBytes(100000, 3);
    const Bytes fromB = randomBytes(100000, 4);
    exchangeWhole(line, fromA, fromB);
    if (HasFatalFailure()) return;
    line.stop();

    // The pauses are the gaps between deliveries that last about as long as one.
    std::map<std::string, std::vector<std::size_t>> gapsAt;
    std::map<std::string, std::pair<long long, std::size_t>> last;  // time, count delivered
    std::ifstream trace(dir / "line.trace");
    long long t = 0;
    std::string side, kind;
    std::size_t n = 0;
    while (trace >> t >> side >> kind >> n) {
        // Only writes show a delivery; reads go on at their own times and would hide the gap.
        if (kind != "w") continue;
        // References into the map, so the two assignments at the end of the loop update the side's
        // entry. A new side starts at zero, and the count > 0 test keeps its first delivery from
        // being measured against time 0.
        auto& [when, count] = last[side];
        // Nine tenths of 400 ms, in nanoseconds: 360 * 1000000. The tenth allows for the last
        // write before a pause being recorded a little after the pause began.
        if (count > 0 && t - when >= static_cast<long long>(kPauseMs * 9 / 10) * 1000000) {
            // Stored before n is added, so it is the number of bytes delivered when the silence
            // began.
            gapsAt[side].push_back(count);
        }
        when = t;
        count += n;
    }
    // For Every, 40000 and 80000 are the multiples of the period within the 100000 bytes sent; the
    // next one, 120000, is never reached.
    EXPECT_EQ(gapsAt["B"], c.gapsAt);
    EXPECT_EQ(!gapsAt["A"].empty(), c.bToAPauses);
    // The " b2a" after the number picks the count that stands just before the other direction's
    // part, and keeps a 1 from matching the start of a longer number.
    EXPECT_THAT(readFileText(dir / "line.log"),
                ::testing::HasSubstr("pauses=" + std::to_string(c.gapsAt.size()) + " b2a"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSimPause,
    ::testing::Values(PauseCase{"OneCount", {30000}, 0, "a2b", {30000}, false},
                      PauseCase{"TwoCounts", {70000, 20000}, 0, "a2b", {20000, 70000}, false},
                      PauseCase{"Every", {}, 40000, "a2b", {40000, 80000}, false},
                      PauseCase{"BothWays", {50000}, 0, "both", {50000}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A writer facing a pause meets a full line: it cannot hand over more than
// the kernel's buffers hold until the pause ends.
TEST(LineSim, APauseLongerThanTheTransferStandsForAReaderThatNeverReads) {
    LineSimOptions options;
    options.pauseAfter = {1000};
    // One hour, far beyond the 10 s limit of the exchange, so the pause cannot end during the
    // test.
    options.pauseMs = 3600 * 1000;
    options.pauseDirection = "a2b";
    LineSim line(options);
    Ends ends(line);
    // 4 MiB, much more than the 1000 bytes let through, so the direction is still held when the
    // exchange gives up after 500 ms of quiet.
    const Bytes fromA = randomBytes(4 << 20, 5);
    Exchange got = exchange(ends.a.get(), ends.b.get(), fromA, {}, {fromA.size(), 0, 500ms, 10s});
    EXPECT_EQ(got.atB.size(), 1000u);
    EXPECT_TRUE(bytesEqual(Bytes(fromA.begin(), fromA.begin() + 1000), got.atB));
    // Back the other way the line still carries.
    Exchange back = exchangeAll(ends.a.get(), ends.b.get(), {}, randomBytes(3000, 6));
    EXPECT_EQ(back.atA.size(), 3000u);
}

// What end A takes while nobody reads end B: the line's queue and the
// kernel's buffers of the two ptys (about 32 KiB here). --queue sets the
// first; all of it arrives once B reads.
TEST(LineSim, TheQueueBoundsWhatAWriterHandsOverWhileNobodyReads) {
    struct {
        std::uint64_t queue;  // 0: the default, 1 MiB
        std::size_t atLeast;
        std::size_t atMost;
    } cases[] = {{0, 1u << 20, 4u << 20}, {4096, 4096, 256u << 10}};
    // 8 MiB are offered in each case, more than either upper bound, so it is the line that ends
    // the writing and not the data.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "queue " << c.queue);
        LineSimOptions options;
        options.queueLimit = c.queue;
        LineSim line(options);
        Ends ends(line);
        const Bytes fromA = randomBytes(8 << 20, 9);
        std::size_t taken = 0;
        auto quietSince = std::chrono::steady_clock::now();
        // A write that takes nothing is tried again after 1 ms, and 300 ms without progress count
        // as full. This needs an end whose write returns at once when there is no room; a blocking
        // one would never come back to the clock. End B must not be read before the loop is over.
        while (taken < fromA.size() && std::chrono::steady_clock::now() - quietSince < 300ms) {
            ssize_t n = ::write(ends.a.get(), fromA.data() + taken, fromA.size() - taken);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                quietSince = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_GE(taken, c.atLeast);
        EXPECT_LE(taken, c.atMost);
        Bytes atB = readUntilQuiet(ends.b.get(), taken, 500ms);
        EXPECT_TRUE(bytesEqual(Bytes(fromA.begin(), fromA.begin() + static_cast<long>(taken)), atB));
    }
}

TEST(LineSim, KeepsWorkingWhileEndsAreClosedAndReopened) {
    LineSim line;
    Ends ends(line);
    const Bytes hello = randomBytes(300, 9);
    Exchange got = exchangeAll(ends.a.get(), ends.b.get(), hello, hello);
    ASSERT_TRUE(bytesEqual(hello, got.atB));

    // Sent while B is closed: waits in the kernel for the next opener.
    ends.b.reset();
    const Bytes whileClosed = randomBytes(2000, 10);
    // The -1 stands for the closed end, and nothing is expected back.
    got = exchange(ends.a.get(), -1, whileClosed, {}, {0, 0, 200ms, 5s});
    ends.b = openEnd(line.pathB());
    EXPECT_TRUE(bytesEqual(whileClosed, readUntilQuiet(ends.b.get(), whileClosed.size(), 2s)));

    for (int round = 0; round < 3; ++round) {
        ends.a.reset();
        ends.b.reset();
        ends.a = openEnd(line.pathA());
        ends.b = openEnd(line.pathB());
        // The seeds change with each round, so bytes left over from an earlier round would show up
        // as a difference.
        const Bytes fromA = randomBytes(5000, 20 + round);
        const Bytes fromB = randomBytes(5000, 30 + round);
        got = exchangeAll(ends.a.get(), ends.b.get(), fromA, fromB);
        EXPECT_TRUE(bytesEqual(fromA, got.atB)) << "round " << round;
        EXPECT_TRUE(bytesEqual(fromB, got.atA)) << "round " << round;
    }
    EXPECT_TRUE(line.running());
}

}  // namespace
}  // namespace quillon::test
