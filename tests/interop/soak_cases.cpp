// The fault soak, one test per protocol, direction and peer: every fault
// with every seed of a fixed list (the first three of it unless the long
// form is asked for with QUILLON_SOAK=1), several runs at once on separate
// channels and lines. Each test prints one line of counts per fault.
// To replay: QUILLON_SOAK_SEEDS=5,9 runs only those seeds,
// QUILLON_SOAK_FAULTS=burst,cut,pause only those faults, and QUILLON_SOAK_KEEP=DIR
// keeps the folder of every faulty run (files, line and peer logs) in DIR,
// and QUILLON_SOAK_VERBOSE=1 prints how every run that failed honestly ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "interop/soak.h"
#include "platform/thread.h"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/soak_requested.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test::soak {

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.label << " " << roleName(s.role) << " " << peerName(s.peer);
}

namespace {

constexpr Fault kFaults[] = {Fault::flip, Fault::drop, Fault::burst, Fault::cut};
constexpr std::uint64_t kSeeds[] = {11, 23, 37, 41, 59, 61, 73, 89};
// Each fault ends the same way for every seed of the list (all whole, or
// all failed honestly, for a protocol that cannot repair it), so three
// seeds still show each fault; the rest move it to other bytes.
constexpr std::size_t kShortSeeds = 3;

std::vector<std::string> listFromEnvironment(const char* name) {
  std::vector<std::string> out;
  if (const char* env = std::getenv(name); env != nullptr) {
    std::stringstream list(env);
    std::string item;
    while (std::getline(list, item, ',')) {
      if (!item.empty()) out.push_back(item);
    }
  }
  return out;
}

std::vector<std::uint64_t> seeds() {
  std::vector<std::uint64_t> out;
  for (const std::string& s : listFromEnvironment("QUILLON_SOAK_SEEDS")) out.push_back(std::stoull(s));
  if (out.empty()) {
    std::size_t count = quillon::testing::soakRequested() ? std::size(kSeeds) : kShortSeeds;
    out.assign(std::begin(kSeeds), std::begin(kSeeds) + count);
  }
  return out;
}

bool faultChosen(Fault f) {
  std::vector<std::string> names = listFromEnvironment("QUILLON_SOAK_FAULTS");
  std::string word = faultName(f).substr(0, faultName(f).find(' '));
  return names.empty() || std::find(names.begin(), names.end(), word) != names.end();
}

std::vector<Fault> faults() {
  std::vector<Fault> out;
  for (Fault f : kFaults) {
    if (faultChosen(f)) out.push_back(f);
  }
  return out;
}

void keepFaultyRun(const std::filesystem::path& runDir) {
  const char* keep = std::getenv("QUILLON_SOAK_KEEP");
  if (keep == nullptr || *keep == '\0') return;
  std::filesystem::path to = std::filesystem::path(keep) / runDir.filename();
  std::filesystem::create_directories(to);
  std::filesystem::copy(runDir, to, std::filesystem::copy_options::recursive |
                                        std::filesystem::copy_options::overwrite_existing);
}

struct Job {
  Fault fault;
  std::uint64_t seed;
  Verdict verdict;
};

class Soak : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    const Scenario& s = GetParam();
    if (s.peer == Peer::lrzsz && (!findProgram("sz") || !findProgram("rz"))) GTEST_SKIP() << "no lrzsz";
    if (s.peer == Peer::ckermit && !findProgram("kermit")) GTEST_SKIP() << "no C-Kermit";
  }
  void TearDown() override {
    for (int ch = 0; ch < kChannelCount; ++ch) ClosePort(ch);
    platform::setTimeScale(1);
  }
  TempDir dir_{"quillon-soak"};
};

// Runs every job on all eight channels at once.
void runAll(const Scenario& s, std::vector<Job>& jobs, TempDir& dir) {
  std::vector<RunSpec> plans;
  std::vector<std::string> tags;
  for (const Job& job : jobs) {
    tags.push_back(faultName(job.fault).substr(0, 4) + "-" + std::to_string(job.seed));
    plans.push_back({s, job.fault, job.seed, 0, dir.subdir(tags.back())});
  }
  std::vector<Verdict> verdicts = runAllAtOnce(plans);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].verdict = verdicts[i];
    if (verdicts[i].kind == Verdict::Kind::fault) keepFaultyRun(dir / tags[i]);
  }
}

TEST_P(Soak, EveryRunEndsWholeOrFailsHonestly) {
  const Scenario& s = GetParam();
  // Only the library's own time-outs run faster; the real peers keep
  // real time, so the library must not give up on them too soon.
  platform::setTimeScale(s.peer == Peer::library ? 20 : 5);
  std::vector<Job> jobs;
  for (Fault f : faults()) {
    for (std::uint64_t seed : seeds()) jobs.push_back({f, seed, {}});
  }
  runAll(s, jobs, dir_);

  for (Fault f : faults()) {
    int runs = 0;
    int intact = 0;
    int honest = 0;
    for (const Job& job : jobs) {
      if (job.fault != f) continue;
      ++runs;
      switch (job.verdict.kind) {
        case Verdict::Kind::intact: ++intact; break;
        case Verdict::Kind::honestFailure:
          ++honest;
          if (std::getenv("QUILLON_SOAK_VERBOSE") != nullptr) {
            std::printf("  seed %llu failed honestly: %s\n", static_cast<unsigned long long>(job.seed),
                        job.verdict.detail.c_str());
          }
          break;
        case Verdict::Kind::fault:
          ADD_FAILURE() << s.label << " " << roleName(s.role) << " " << faultName(f) << " " << peerName(s.peer)
                        << ", seed " << job.seed << " (replay: QUILLON_SOAK_SEEDS=" << job.seed
                        << "): " << job.verdict.why;
          break;
      }
    }
    if (s.recovers && f != Fault::cut && runs > 0) {
      EXPECT_GT(intact, 0) << s.label << " " << roleName(s.role) << " " << faultName(f) << " " << peerName(s.peer)
                           << ": no run came through whole, the protocol did not recover from the damage";
    }
    std::ostringstream line;
    line << s.label << " " << roleName(s.role) << " " << faultName(f) << " " << peerName(s.peer) << ": " << intact
         << "/" << runs << " intact";
    if (honest > 0) line << ", " << honest << " failed honestly";
    if (runs - intact - honest > 0) line << ", " << runs - intact - honest << " FAULTY";
    std::printf("%s\n", line.str().c_str());
    // Also in the XML report, for a CI summary.
    RecordProperty(faultName(f).substr(0, faultName(f).find(' ')), line.str());
  }
  std::fflush(stdout);
}

// A receiver that stops reading for 0.5 to 5 s, once or twice at random
// points: no run may end for it, and every file arrives whole. The
// library's time runs four times faster, so a long pause also meets a
// watchdog flag, but never its give-up.
TEST_P(Soak, PausesAtRandomPointsLoseNothing) {
  const Scenario& s = GetParam();
  if (!faultChosen(Fault::pause)) GTEST_SKIP() << "pauses not chosen in QUILLON_SOAK_FAULTS";
  platform::setTimeScale(4);
  std::vector<Job> jobs;
  for (std::uint64_t seed : seeds()) jobs.push_back({Fault::pause, seed, {}});
  runAll(s, jobs, dir_);
  int intact = 0;
  for (const Job& job : jobs) {
    if (job.verdict.kind == Verdict::Kind::intact) {
      ++intact;
      continue;
    }
    keepFaultyRun(dir_ / ("paus-" + std::to_string(job.seed)));
    ADD_FAILURE() << s.label << " " << roleName(s.role) << " " << peerName(s.peer) << ", seed " << job.seed
                  << " (replay: QUILLON_SOAK_SEEDS=" << job.seed << "): a pause ended the run: "
                  << (job.verdict.why.empty() ? job.verdict.detail : job.verdict.why);
  }
  std::ostringstream line;
  line << s.label << " " << roleName(s.role) << " " << faultName(Fault::pause) << " " << peerName(s.peer) << ": "
       << intact << "/" << jobs.size() << " intact";
  std::printf("%s\n", line.str().c_str());
  RecordProperty("pause", line.str());
  std::fflush(stdout);
}

const Scenario kScenarios[] = {
    {"xmodem-crc", 1, Role::both, Peer::library}, {"xmodem-1k", 2, Role::both, Peer::library},
    {"ymodem", 3, Role::both, Peer::library},     {"ymodem-g", 4, Role::both, Peer::library, false},
    {"zmodem", 5, Role::both, Peer::library},     {"kermit", 6, Role::both, Peer::library},
    {"xmodem-crc", 1, Role::send, Peer::lrzsz},   {"xmodem-crc", 1, Role::receive, Peer::lrzsz},
    {"xmodem-1k", 2, Role::send, Peer::lrzsz},    {"xmodem-1k", 2, Role::receive, Peer::lrzsz},
    {"ymodem", 3, Role::send, Peer::lrzsz},       {"ymodem", 3, Role::receive, Peer::lrzsz},
    // rb asks with 'C': the YModem-G sender then runs as YModem.
    {"ymodem-g", 4, Role::send, Peer::lrzsz},     {"ymodem-g", 4, Role::receive, Peer::lrzsz, false},
    {"zmodem", 5, Role::send, Peer::lrzsz},       {"zmodem", 5, Role::receive, Peer::lrzsz},
    {"kermit", 6, Role::send, Peer::ckermit},     {"kermit", 6, Role::receive, Peer::ckermit},
};

INSTANTIATE_TEST_SUITE_P(Runs, Soak, ::testing::ValuesIn(kScenarios), [](const auto& info) {
  std::string name = std::string(info.param.label) + "_" + roleName(info.param.role) + "_" +
                     peerName(info.param.peer);
  for (char& c : name) {
    if (c == '-' || c == '+') c = '_';
  }
  return name;
});

}  // namespace
}  // namespace quillon::test::soak
