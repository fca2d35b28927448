// The per-byte primitives every block and frame goes through.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "channel/channel.h"
#include "protocols/wire/check.h"
#include "protocols/kermit/packets.h"
#include "protocols/zmodem/frames.h"
#include "transfer/link.h"

namespace {

void BM_Crc16Buffer(benchmark::State& state) {
  std::uint8_t data[1024];
  for (int i = 0; i < 1024; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  for (auto _ : state) benchmark::DoNotOptimize(quillon::wire::crc16(data, 1024));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Crc16Buffer);


}  // namespace

// The ZModem escaping and subpacket layer, without a port: what a 1024-byte
// subpacket of random data costs to build (escaping, check value, one
// write's worth of bytes, nothing sent) and to decode from the read-ahead.
// Argument: 1 escapes every control character (our receiver's ZRINIT), 0
// only the few the protocol always escapes.
namespace {

void fillRandom(std::uint8_t* out, int n, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(rng());
}

void BM_ZmodemSendSubpacket(benchmark::State& state) {
  quillon::Channel& ch = quillon::channelTable().channels[1];
  ch.zmodem.escapeControls = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    fillRandom(ch.link.packetBuffer, 1024, 3);
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        quillon::zmodem::zBuildDataSubpacket(ch, {ch.link.packetBuffer, 1024, quillon::zmodem::kZcrcg}, 0));
    benchmark::DoNotOptimize(ch.link.txBuffer[0]);
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ZmodemSendSubpacket)->ArgName("escctl")->Arg(0)->Arg(1);

// The subpacket on the wire, as the sender builds it, copied to wire; its length.
std::int32_t wireSubpacket(quillon::Channel& ch, std::uint8_t* wire, unsigned seed) {
  ch.zmodem.escapeControls = 1;
  fillRandom(ch.link.packetBuffer, 1024, seed);
  std::int32_t n = quillon::zmodem::zBuildDataSubpacket(ch, {ch.link.packetBuffer, 1024, quillon::zmodem::kZcrcg}, 0);
  std::memcpy(wire, ch.link.txBuffer, static_cast<std::size_t>(n));
  return n;
}

// Several different subpackets in turn: decoding one over and over would let
// the branch predictor learn where its escapes are, which random data on a
// line never allows.
void BM_ZmodemReadSubpacket(benchmark::State& state) {
  quillon::Channel& ch = quillon::channelTable().channels[2];
  constexpr int kKinds = 16;
  static std::uint8_t wire[kKinds][quillon::kBufferSize];
  std::int32_t length[kKinds];
  for (int k = 0; k < kKinds; ++k) length[k] = wireSubpacket(ch, wire[k], 5 + k);
  int k = 0;
  for (auto _ : state) {
    std::int32_t n = length[k];
    std::memcpy(ch.link.rxChunk, wire[k], static_cast<std::size_t>(n));
    k = (k + 1) % kKinds;
    ch.link.rxPos = 0;
    ch.link.rxLen = n;
    int result = quillon::zmodem::zReadDataSubpacket(ch);
    if (result != quillon::zmodem::kGotCrcg) {
      state.SkipWithError("the subpacket did not decode");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ZmodemReadSubpacket);

// Kermit data fields from random file bytes, with 8th-bit prefixing and
// repeat counts on and the peer's 94-character packets.
void BM_KermitEncode(benchmark::State& state) {
  quillon::Channel& ch = quillon::channelTable().channels[3];
  quillon::kermit::kermitSetDefaults(ch);
  ch.kermit.params.maxLen = 94;
  ch.kermit.params.useBinPrefix = 1;
  ch.kermit.params.useRepeat = 1;
  // The buffer holds more than the loop takes, so the encoder never reaches
  // its end and reads no file.
  fillRandom(ch.kermit.fileBuffer, quillon::kBufferSize, 7);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    ch.kermit.fileBufLen = quillon::kBufferSize;
    ch.kermit.fileBufPos = 0;
    while (ch.kermit.fileBufPos < 2048) {
      quillon::kermit::kermitEncodeData(ch);
      bytes += ch.kermit.packetFileBytes;
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_KermitEncode);

}  // namespace
