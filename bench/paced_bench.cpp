// Whole transfers over the line simulator paced at 115200 baud (8N1, 11520
// bytes/s): how much of the line carries file data. The counters are the
// result, not the time:
//   efficiency     file bytes / (seconds x 11520), what the demo's table shows
//   wire_per_byte  bytes on the line in the data direction per file byte
//                  (escaping, prefixing and framing)
//   line_use       bytes on the line in both directions / (seconds x 11520):
//                  below 1 only where the line stood idle, a wait
// Arguments: protocol 5 ZModem, 6 Kermit; peer 0 a second channel of the
// library, 1 the library sends to rz or C-Kermit, 2 sz or C-Kermit sends to
// the library.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "QuillonWin32.h"
#include "quillon_test/files.hpp"
#include "quillon_test/kermit_script.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/library.h"

namespace {

using namespace quillon::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kBaud = 115200;
constexpr double kLineRate = kBaud / 10.0;
constexpr std::size_t kFileSize = 64 * 1024;
constexpr unsigned char kZmodem = 5;
constexpr unsigned char kKermit = 6;
constexpr int kLibrary = 0;  // the library on channel 0 (line end A)
constexpr int kOther = 1;    // a second channel of the library on end B

enum class Peer : std::int64_t { library, peerReceives, peerSends };

bool ended(int ch) {
  int s = GetXferStatus(ch);
  return s == 1 || s == 6;
}

// Bytes carried a->b and b->a, from the statistics line the simulator
// writes when it stops.
std::optional<std::pair<double, double>> carried(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.rfind("exit ", 0) == 0) last = line;
  }
  auto a = last.find("a2b in=");
  auto b = last.find("b2a in=");
  if (a == std::string::npos || b == std::string::npos) return std::nullopt;
  return std::pair{std::stod(last.substr(a + 7)), std::stod(last.substr(b + 7))};
}

void setDownload(int ch, const fs::path& dir, unsigned char protocol) {
  XferSetParam(ch, 2, protocol);
  XferSetWorkDir(ch, dir.c_str());
}

void setUpload(int ch, const fs::path& dir, unsigned char protocol) {
  XferSetParam(ch, 1, protocol);
  XferSetWorkDir(ch, dir.c_str());
  XferClearAllFiles(ch);
  XferAddFile(ch, "data.bin");
}

PeerOptions peerOptions(unsigned char protocol, bool peerSends, const LineSim& line, const TempDir& dir,
                        const fs::path& work) {
  if (protocol == kZmodem) {
    auto argv = peerSends ? lrzsz::zmodemSend({"data.bin"}) : lrzsz::zmodemReceive();
    return lrzsz::peer(argv, line.pathB(), work, dir / "peer.log");
  }
  KermitScript script;
  script.line = line.pathB();
  script.action = peerSends ? KermitScript::Action::Send : KermitScript::Action::Receive;
  if (peerSends) script.sendNames = {"data.bin"};
  return kermitPeer(writeKermitScript(dir / "peer.ksc", script), work, dir / "peer.log");
}

void BM_PacedEfficiency(benchmark::State& state) {
  const auto protocol = static_cast<unsigned char>(state.range(0));
  const auto peer = static_cast<Peer>(state.range(1));
  if (peer != Peer::library && !findProgram(protocol == kZmodem ? "sz" : "kermit")) {
    state.SkipWithError("the peer program is not installed");
    return;
  }
  double efficiency = 0, wirePerByte = 0, lineUse = 0;
  for (auto _ : state) {
    TempDir dir("quillon-paced");
    auto from = dir.subdir("from");
    auto to = dir.subdir("to");
    writeFile(from / "data.bin", randomBytes(kFileSize, 9));
    LineSimOptions options;
    options.baud = kBaud;
    options.logPath = (dir / "line.log").string();
    LineSim line(options);
    if (!openChannel(kLibrary, line.portA()).empty() ||
        (peer == Peer::library && !openChannel(kOther, line.portB()).empty())) {
      state.SkipWithError("the ports did not open");
      break;
    }
    std::unique_ptr<PeerProcess> process;
    std::chrono::steady_clock::time_point start;
    switch (peer) {
      case Peer::library:
        setDownload(kOther, to, protocol);
        setUpload(kLibrary, from, protocol);
        XferStart(kOther);
        start = std::chrono::steady_clock::now();
        XferStart(kLibrary);
        break;
      case Peer::peerReceives:
        setUpload(kLibrary, from, protocol);
        process = std::make_unique<PeerProcess>(peerOptions(protocol, false, line, dir, to));
        // A Kermit receiver must be listening before the Send-Init goes out.
        if (protocol == kKermit) std::this_thread::sleep_for(500ms);
        start = std::chrono::steady_clock::now();
        XferStart(kLibrary);
        break;
      case Peer::peerSends:
        setDownload(kLibrary, to, protocol);
        XferStart(kLibrary);
        start = std::chrono::steady_clock::now();
        process = std::make_unique<PeerProcess>(peerOptions(protocol, true, line, dir, from));
        break;
    }
    auto limit = start + 120s;
    while (!(ended(kLibrary) && (peer != Peer::library || ended(kOther))) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool complete = GetXferStatus(kLibrary) == 6 && (peer != Peer::library || GetXferStatus(kOther) == 6);
    if (process) complete = process->wait(20s) == 0 && complete;
    ClosePort(kLibrary);
    ClosePort(kOther);
    line.stop();
    auto bytes = carried(dir / "line.log");
    if (!complete || !bytes || readFile(to / "data.bin") != readFile(from / "data.bin")) {
      state.SkipWithError("the transfer did not complete intact");
      break;
    }
    double dataDirection = peer == Peer::peerSends ? bytes->second : bytes->first;
    efficiency += kFileSize / (seconds * kLineRate);
    wirePerByte += dataDirection / kFileSize;
    lineUse += (bytes->first + bytes->second) / (seconds * kLineRate);
    state.SetIterationTime(seconds);
  }
  auto average = [&](double sum) { return benchmark::Counter(sum / static_cast<double>(state.iterations())); };
  if (state.iterations() > 0) {
    state.counters["efficiency"] = average(efficiency);
    state.counters["wire_per_byte"] = average(wirePerByte);
    state.counters["line_use"] = average(lineUse);
  }
}
BENCHMARK(BM_PacedEfficiency)
    ->ArgNames({"protocol", "peer"})
    ->ArgsProduct({{kZmodem, kKermit},
                   {static_cast<std::int64_t>(Peer::library), static_cast<std::int64_t>(Peer::peerReceives),
                    static_cast<std::int64_t>(Peer::peerSends)}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
