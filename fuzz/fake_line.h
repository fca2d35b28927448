// The fuzz builds' serial line: the platform's port calls read the fuzzer's
// input from memory and drop what the engine writes. fake_line.cpp takes
// the place of platform/posix/serial_port.cpp in those builds only, so the
// readers run unchanged, through the same link primitives as on a port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/channel.h"

namespace quillon::fuzzing {

// The bytes the next reads deliver (the data must outlive the reads).
void feedLine(const std::uint8_t* data, std::size_t size);
// The bytes as the sender's separate writes: each arrival is a length byte
// (below 128 that many bytes, from 128 on (code - 127) * 64) and its bytes,
// and only the current arrival is waiting until it has all been read, so
// the input chooses how the stream splits.
void feedArrivals(const std::uint8_t* data, std::size_t size);
// When on, a wait on a line that has run dry raises channel 0's sixth
// time-out flag, as the watchdog would after 120 s of silence, so that a
// whole protocol routine ends once the input is used up.
void giveUpWhenDry(bool on);

// Channel 0 with its port "open" on the fake line, nothing read ahead and
// no transfer ending; engine time runs so fast that the readers' one-second
// waits pass at once.
Channel& freshChannel();

}  // namespace quillon::fuzzing
