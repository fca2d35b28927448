// The groups of checks the Wine test program runs.
#pragma once

#include <windows.h>

#include "check.h"
#include "library.h"

namespace wine_tests {

// Exports, channel-ID check, feedback texts, a port that does not exist.
void runApiTests(Checker& c, HMODULE module, const Api& api);
// Raw bytes through portName, whose other end the Linux-side peer drives.
void runPortTests(Checker& c, const Api& api, const char* portName);

// The bytes of the long stream the peer reads while it holds back.
inline unsigned char streamByte(unsigned i) { return static_cast<unsigned char>(i * 31 + (i >> 8)); }
inline constexpr unsigned kStreamLength = 600000;

}  // namespace wine_tests
