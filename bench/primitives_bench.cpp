// The per-byte primitives every block and frame goes through.
#include <benchmark/benchmark.h>

#include "channel/channel.h"
#include "transfer/link.h"

namespace {

void BM_Crc16Buffer(benchmark::State& state) {
  std::uint8_t data[1024];
  for (int i = 0; i < 1024; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  for (auto _ : state) benchmark::DoNotOptimize(quillon::link::crc16(data, 1024));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Crc16Buffer);

void BM_Crc16Register(benchmark::State& state) {
  quillon::Channel& ch = quillon::channelTable().channels[0];
  for (auto _ : state) {
    ch.link.crc = 0;
    for (int i = 0; i < 1024; ++i) quillon::link::crc16Update(ch, ch.link.packetBuffer[i]);
    benchmark::DoNotOptimize(ch.link.crc);
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Crc16Register);

}  // namespace
