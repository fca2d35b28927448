/*
 * Gives tests byte buffers and files to work with, and checks that say where two of them differ. A
 * test typically makes data with randomBytes, stores it with writeFile and, after a transfer,
 * hands both paths to filesEqual. That reads them whole through readFile and leaves the comparison
 * to bytesEqual, which quotes the bytes around the first difference. Nothing is shared between
 * calls.
 */
#include "quillon_test/files.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quillon::test {

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state too, so it is reported here as well.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Unlike readFile this does not throw: a file that cannot be opened gives an empty string, which
// suits logs that may not exist yet.
std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The generator is seeded from the argument alone, so a failing test can be repeated with the same
// data.
Bytes randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() >> 56);
    if (size >= 256) {
        // Spread a shuffled 0..255 over the buffer so no value is missing.
        std::vector<std::uint8_t> values(256);
        std::iota(values.begin(), values.end(), 0);
        std::shuffle(values.begin(), values.end(), rng);
        // The positions are distinct because size is at least 256. With size 1000, i = 1 lands at
        // 3 and i = 255 at 996.
        for (std::size_t i = 0; i < 256; ++i) bytes[i * size / 256] = values[i];
    }
    return bytes;
}

namespace {

std::string hexAround(const Bytes& bytes, std::size_t at) {
    std::ostringstream out;
    // The window is cut at both ends of the buffer: at = 3 in a long one shows offsets 0 to 10.
    std::size_t from = at >= 8 ? at - 8 : 0;
    std::size_t to = std::min(bytes.size(), at + 8);
    for (std::size_t i = from; i < to; ++i) {
        char cell[8];
        std::snprintf(cell, sizeof cell, i == at ? "[%02x]" : "%02x", bytes[i]);
        out << cell << (i + 1 < to ? " " : "");
    }
    return out.str();
}

}  // namespace

::testing::AssertionResult bytesEqual(const Bytes& expected, const Bytes& actual) {
    auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    if (mismatch.first == expected.end() && mismatch.second == actual.end()) {
        return ::testing::AssertionSuccess();
    }
    // When one buffer is a prefix of the other, this is the shorter length: 5 bytes against a
    // matching 3 give offset 3, reported as "actual ends there".
    auto offset = static_cast<std::size_t>(mismatch.first - expected.begin());
    auto result = ::testing::AssertionFailure();
    result << "expected " << expected.size() << " bytes, got " << actual.size()
           << "; first difference at offset " << offset;
    if (offset < expected.size() && offset < actual.size()) {
        result << "\n  expected: " << hexAround(expected, offset)
               << "\n  actual:   " << hexAround(actual, offset);
    } else {
        result << " (" << (offset == actual.size() ? "actual" : "expected") << " ends there)";
    }
    return result;
}

::testing::AssertionResult filesEqual(const std::filesystem::path& expected,
                                      const std::filesystem::path& actual) {
    std::error_code error;
    for (const auto& path : {expected, actual}) {
        // The error_code overload turns a failed lookup into a test failure rather than an
        // exception.
        if (!std::filesystem::is_regular_file(path, error)) {
            return ::testing::AssertionFailure() << path.string() << " does not exist";
        }
    }
    auto result = bytesEqual(readFile(expected), readFile(actual));
    if (!result) {
        return ::testing::AssertionFailure() << expected.string() << " vs " << actual.string()
                                             << ": " << result.message();
    }
    return result;
}

}  // namespace quillon::test
