#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "quillon_test/files.hpp"
#include "quillon_test/unique_fd.hpp"

namespace quillon::test {

// Opens a cable end the way a user of the line would.
UniqueFd openEnd(const std::string& path);

struct Exchange {
    Bytes atB;  // what arrived at end B
    Bytes atA;
    double lastByteSeconds = 0.0;  // from the start to the last byte in
};

struct ExchangeLimits {
    std::size_t expectAtB = 0;  // stop once this much is in at both ends...
    std::size_t expectAtA = 0;
    std::chrono::milliseconds quiet{300};  // ...or nothing moved for this long
    std::chrono::milliseconds limit{60000};
};

// Writes fromA into end A and fromB into end B at the same time, reading
// both ends as it goes.
Exchange exchange(int a, int b, const Bytes& fromA, const Bytes& fromB, const ExchangeLimits& limits);

// The usual case: everything sent is expected to arrive.
Exchange exchangeAll(int a, int b, const Bytes& fromA, const Bytes& fromB);

// Reads whatever arrives at fd until it has been quiet for `quiet`.
Bytes readUntilQuiet(int fd, std::size_t expect, std::chrono::milliseconds quiet);

}  // namespace quillon::test
