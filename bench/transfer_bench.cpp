// Whole transfers from one channel of the library to another over the line
// simulator at unlimited speed: what the engines cost, not the line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "QuillonWin32.h"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/temp_dir.hpp"

namespace {

using namespace quillon::test;

// Channel 0 on end A sends 1 MiB to channel 1 on end B. Both ports stay open across the rounds, so
// opening them is not timed.
void BM_Transfer(benchmark::State& state) {
  const int protocol = static_cast<int>(state.range(0));
  const std::size_t size = 1 << 20;
  TempDir dir("quillon-bench");
  auto out = dir.subdir("out");
  writeFile(dir / "data.bin", randomBytes(size, 7));
  LineSim line;
  SetPortParam(0, line.portA().c_str(), 115200, 8, 0, 0, 0, 0, 0);
  SetPortParam(1, line.portB().c_str(), 115200, 8, 0, 0, 0, 0, 0);
  if (OpenPort(0) != 1 || OpenPort(1) != 1) {
    state.SkipWithError("the ports did not open");
    return;
  }
  for (auto _ : state) {
    XferSetParam(1, 2, static_cast<unsigned char>(protocol));
    XferSetWorkDir(1, out.c_str());
    // XMODEM carries no file name, so the receiver needs one; it is set for every protocol alike.
    XferSetDstFile(1, "data.bin");
    XferSetParam(0, 1, static_cast<unsigned char>(protocol));
    XferSetWorkDir(0, dir.path().c_str());
    // Each round adds the name again, so the list is emptied first to keep it at one file.
    XferClearAllFiles(0);
    XferAddFile(0, "data.bin");
    auto start = std::chrono::steady_clock::now();
    // The receiver starts first, so that it is under way when the sender begins.
    XferStart(1);
    XferStart(0);
    // 1 is failed and 6 is complete; other values keep the loop waiting.
    auto ended = [](int ch) {
      int s = GetXferStatus(ch);
      return s == 1 || s == 6;
    };
    while (!(ended(0) && ended(1))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both ends must succeed, since one can complete while the other fails.
    if (GetXferStatus(0) != 6 || GetXferStatus(1) != 6) {
      state.SkipWithError("the transfer did not complete");
      break;
    }
    state.SetIterationTime(seconds);
  }
  // Three rounds count as 3 x 1048576 = 3145728 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  ClosePort(0);
  ClosePort(1);
}
BENCHMARK(BM_Transfer)
    ->ArgName("protocol")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Arg(6)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
