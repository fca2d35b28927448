// The fault soak: many seeded transfers per protocol, direction and peer
// over a line that flips bits, drops bytes, garbles bursts or goes dead.
// Each run must end whole, or as an honest failure (status 1 and a
// message) that kept every received file a true part of what was sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon_test/files.hpp"

namespace quillon::test::soak {

enum class Fault { flip, drop, burst, cut };
enum class Role { send, receive, both };  // what the library does; both: two of its channels
enum class Peer { library, lrzsz, ckermit };

struct Scenario {
  const char* label;  // "zmodem"
  int protocol;
  Role role;
  Peer peer;
  // Repairs what the line damaged, so some runs through noise end whole;
  // YModem-G streams and fails on any damage.
  bool recovers = true;
};

struct SentFile {
  std::string name;
  Bytes content;
};

// What a run came to.
struct Verdict {
  enum class Kind { intact, honestFailure, fault } kind = Kind::fault;
  std::string why;     // for a fault: what was wrong
  std::string detail;  // how each side ended
  long damage = 0;  // bytes the line damaged
};

struct RunSpec {
  Scenario scenario;
  Fault fault;
  std::uint64_t seed;
  int slot;  // which channels: the peer case uses channel `slot`, the library pair 2 slot and 2 slot + 1
  std::filesystem::path dir;
};

// Runs one transfer to its end and judges it. Safe to call from several
// threads at once for different slots.
Verdict runOnce(const RunSpec& plan);

// The files a scenario sends; the content depends on the seed.
std::vector<SentFile> filesFor(int protocol, std::uint64_t seed);

std::string faultName(Fault fault);
std::string roleName(Role role);
std::string peerName(Peer peer);

}  // namespace quillon::test::soak
