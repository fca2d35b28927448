// The fault soak: many seeded transfers per protocol, direction and peer
// over a line that flips bits, drops bytes, garbles bursts, goes dead or
// pauses. Each run must end whole, or as an honest failure (status 1 and a
// message) that kept every received file a true part of what was sent; a
// pause that ends before the give-up must not end a run at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon_test/files.hpp"

namespace quillon::test::soak {

// pause: the line towards the receiver carries nothing for a while, as a
// receiver that stops reading (a slow disk, XOFF, CTS held low).
enum class Fault { flip, drop, burst, cut, pause };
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
  // For pause: how long (0: one length of 0.5 to 5 s and one or two points,
  // drawn from the seed) and where, as a share of the bytes to send.
  std::uint64_t pauseMs = 0;
  double pauseAt = 0.4;
  std::uint64_t baud = 0;  // the line's speed; 0 unlimited
};

// Runs one transfer to its end and judges it. Safe to call from several
// threads at once for different slots.
Verdict runOnce(const RunSpec& plan);

// Runs every plan, as many at once as the eight channels allow (a pair of
// channels per run of the library against itself, one per run against a
// real peer); each plan's slot is chosen here. The verdicts, in order.
std::vector<Verdict> runAllAtOnce(std::vector<RunSpec> plans);

// Starts channel ch sending files from dir, or receiving into dir; empty
// when started, else why not.
std::string startUpload(int ch, int protocol, const std::filesystem::path& dir, const std::vector<SentFile>& files);
std::string startDownload(int ch, int protocol, const std::filesystem::path& dir, const std::vector<SentFile>& files);

// The files a scenario sends; the content depends on the seed.
std::vector<SentFile> filesFor(int protocol, std::uint64_t seed);

std::string faultName(Fault fault);
std::string roleName(Role role);
std::string peerName(Peer peer);

}  // namespace quillon::test::soak
