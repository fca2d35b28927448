#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillon::test {

using Bytes = std::vector<std::uint8_t>;

// Both throw std::runtime_error naming the file on failure.
void writeFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes readFile(const std::filesystem::path& path);
// The whole file as text; empty when it does not exist (logs not yet written).
std::string readFileText(const std::filesystem::path& path);

// Deterministic bytes for a seed. When size >= 256 every byte value occurs,
// so transfers meet every character a protocol has to escape.
Bytes randomBytes(std::size_t size, std::uint64_t seed);

// Byte-for-byte comparison; on failure the message gives both sizes and the
// first differing offset with the bytes around it.
::testing::AssertionResult bytesEqual(const Bytes& expected, const Bytes& actual);
::testing::AssertionResult filesEqual(const std::filesystem::path& expected,
                                      const std::filesystem::path& actual);

}  // namespace quillon::test
