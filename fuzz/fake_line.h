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
// Bytes not yet read from the line, and in the channel's read-ahead.
bool lineEmpty(const Channel& ch);

// Channel 0 with its port "open" on the fake line, nothing read ahead and
// no transfer ending; engine time runs so fast that the readers' one-second
// waits pass at once.
Channel& freshChannel();

}  // namespace quillon::fuzzing
