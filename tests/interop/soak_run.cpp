// One soak run: a line simulator with one fault, the library on end A and
// its peer (a second channel, an lrzsz program or C-Kermit) on end B, and
// the judgement of how it ended.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "QuillonWin32.h"
#include "channel/channel.h"
#include "interop/soak.h"
#include "interop/xmodem_common.h"
#include "platform/thread.h"
#include "quillon_test/kermit_script.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "transfer/watchdog.h"

namespace quillon::test::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool singleFile(int protocol) { return protocol <= 2; }

std::size_t totalBytes(const std::vector<SentFile>& files) {
  std::size_t n = 0;
  for (const SentFile& f : files) n += f.content.size();
  return n;
}

// The direction towards the receiver: the library is always on end A.
std::string towardsReceiver(const Scenario& s) { return s.role == Role::receive ? "b2a" : "a2b"; }

LineSimOptions lineFor(const RunSpec& plan, const std::vector<SentFile>& files) {
  LineSimOptions o;
  o.seed = plan.seed;
  o.baud = plan.baud;
  o.logPath = (plan.dir / "line.log").string();
  switch (plan.fault) {
    case Fault::flip: o.flipRate = 1e-4; break;
    case Fault::drop: o.dropRate = 1e-4; break;
    case Fault::burst:
      o.burstRate = 1e-4;
      o.burstLength = 16;
      break;
    case Fault::cut:
      // Past the first file of a batch, in the middle of the data.
      o.cutAfter = totalBytes(files) * 55 / 100;
      break;
    case Fault::pause: {
      // Who waited for whom, when a run goes wrong (kept with QUILLON_SOAK_KEEP).
      o.extraArgs = {"--trace", (plan.dir / "line.trace").string(), "--trace-data"};
      o.pauseDirection = towardsReceiver(plan.scenario);
      const auto total = static_cast<double>(totalBytes(files));
      if (plan.pauseMs != 0) {
        o.pauseMs = plan.pauseMs;
        o.pauseAfter = {static_cast<std::uint64_t>(total * plan.pauseAt) + 1};
        break;
      }
      std::mt19937_64 rng(plan.seed);
      o.pauseMs = 500 + rng() % 4501;
      int points = 1 + static_cast<int>(rng() % 2);
      for (int i = 0; i < points; ++i) {
        o.pauseAfter.push_back(1 + static_cast<std::uint64_t>(total * (0.1 + 0.8 * (rng() % 1000) / 1000.0)));
      }
      break;
    }
  }
  return o;
}

// lrzsz receivers re-ask after -t tenths of a second (10 s by default).
std::vector<std::string> lrzszCommand(const Scenario& s, Fault fault, const std::vector<SentFile>& files) {
  std::vector<std::string> names;
  for (const SentFile& f : files) names.push_back(f.name);
  std::vector<std::string> argv;
  if (s.role == Role::send) {
    if (s.protocol <= 2) argv = lrzsz::xmodemReceive(names[0], s.protocol != 0);
    else if (s.protocol <= 4) argv = lrzsz::ymodemReceive();
    else argv = lrzsz::zmodemReceive();
    // Short time-outs find damage sooner; a paused line is waited for with
    // the receivers' own defaults (10 s), as a user would run them.
    if (fault != Fault::pause) argv.insert(argv.begin() + 1, {"-t", "20"});
    return argv;
  }
  if (s.protocol <= 2) return lrzsz::xmodemSend(names[0], s.protocol == 2);
  if (s.protocol <= 4) return lrzsz::ymodemSend(names);
  return lrzsz::zmodemSend(names);
}

PeerOptions kermitOptions(const RunSpec& plan, const std::string& device, const std::vector<SentFile>& files,
                          const fs::path& work) {
  KermitScript script;
  script.line = device;
  // Short time-outs find damage sooner; a paused line is waited for with the
  // default time-out, and more tries than C-Kermit's ten (about 30 s here),
  // as a user on such a line would set it.
  if (plan.fault != Fault::pause) script.sendTimeout = 2;
  if (plan.fault == Fault::pause) script.extraSettings.push_back("set retry-limit 40");
  if (plan.scenario.role == Role::send) {
    script.action = KermitScript::Action::Receive;
  } else {
    script.action = KermitScript::Action::Send;
    for (const SentFile& f : files) script.sendNames.push_back(f.name);
  }
  return kermitPeer(writeKermitScript(plan.dir / "peer.ksc", script), work, plan.dir / "peer.log");
}

bool busy(int ch) { return channelTable().channels[ch].xfer.busy.load() != 0; }

struct Side {
  int channel;
  bool sends;
  int status = 0;
  std::string message;
  bool hung = false;
};

// What a whole, correct transfer leaves at the receiver, and what any
// part of one may be a prefix of: an lrzsz rx keeps the padding, and a
// library receiver cut short may have written a padded block.
struct Expected {
  Bytes whole;
  Bytes prefixOf;
};

Expected expectedAtReceiver(const RunSpec& plan, const SentFile& f) {
  int p = plan.scenario.protocol;
  if (!singleFile(p)) return {f.content, f.content};
  Bytes padded = withPadding(f.content, paddedLength(f.content.size(), p == 2 ? 1024 : 128));
  bool rxReceives = plan.scenario.peer == Peer::lrzsz && plan.scenario.role == Role::send;
  return {rxReceives ? padded : f.content, padded};
}

// The pauses the line began towards the receiver, from the last counts
// line of its log ("a2b ... pauses=N b2a ... pauses=M").
long pausesTowardsReceiver(const fs::path& log, const Scenario& s) {
  std::string text = readFileText(log);
  std::size_t last = text.rfind("pauses=");
  if (last == std::string::npos) return 0;
  std::size_t lineStart = text.rfind('\n', last);
  std::string line = text.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
  std::size_t at = line.find(" " + towardsReceiver(s) + " ");
  std::size_t key = at == std::string::npos ? std::string::npos : line.find("pauses=", at);
  return key == std::string::npos ? 0 : std::stol(line.substr(key + 7));
}

// How many bytes differ and the last one: a shifted tail (a block lost
// whole) differs nearly everywhere after the first, a garbled block only
// inside it.
std::string differences(const Bytes& expected, const Bytes& got) {
  std::size_t common = std::min(expected.size(), got.size());
  std::size_t count = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < common; ++i) {
    if (expected[i] != got[i]) {
      ++count;
      last = i;
    }
  }
  return " (" + std::to_string(count) + " bytes differ, the last at offset " + std::to_string(last) + ")";
}

bool isPrefix(const Bytes& part, const Bytes& of) {
  return part.size() <= of.size() && std::equal(part.begin(), part.end(), of.begin());
}

// The files at the receiver: none that was not sent, each a true prefix of
// what was sent; all whole when `claimedWhole`. Empty when sound.
std::string judgeFiles(const RunSpec& plan, const std::vector<SentFile>& files, const fs::path& to,
                       bool claimedWhole, bool& allWhole) {
  allWhole = true;
  std::ostringstream why;
  for (const auto& entry : fs::directory_iterator(to)) {
    std::string name = entry.path().filename().string();
    bool known = false;
    for (const SentFile& f : files) known = known || f.name == name;
    if (!known) why << "a file that was never sent: " << name << "; ";
  }
  for (const SentFile& f : files) {
    Expected e = expectedAtReceiver(plan, f);
    fs::path path = to / f.name;
    if (!fs::exists(path)) {
      allWhole = false;
      if (claimedWhole) why << f.name << " missing though reported complete; ";
      continue;
    }
    Bytes got = readFile(path);
    if (got == e.whole) continue;
    allWhole = false;
    if (claimedWhole) {
      why << f.name << " reported complete but differs: " << bytesEqual(e.whole, got).message()
          << differences(e.whole, got) << "; ";
    } else if (!isPrefix(got, e.prefixOf)) {
      why << f.name << " (" << got.size() << " bytes) is damaged, not a part of what was sent: "
          << bytesEqual(Bytes(e.prefixOf.begin(), e.prefixOf.begin() + std::min(got.size(), e.prefixOf.size())),
                        got)
                 .message()
          << "; ";
    }
  }
  return why.str();
}

std::string describe(const std::vector<Side>& sides) {
  std::ostringstream out;
  for (const Side& s : sides) {
    out << "channel " << s.channel << (s.sends ? " (sender)" : " (receiver)") << ": status " << s.status
        << (s.hung ? " still running" : "") << ", message \"" << s.message << "\"; ";
  }
  return out.str();
}

}  // namespace

std::string startUpload(int ch, int protocol, const fs::path& dir, const std::vector<SentFile>& files) {
  XferSetParam(ch, XferUpload, static_cast<unsigned char>(protocol));
  XferSetWorkDir(ch, dir.c_str());
  XferClearAllFiles(ch);
  for (const SentFile& f : files) {
    if (XferAddFile(ch, f.name.c_str()) != 1) return "XferAddFile: " + feedback(ch);
  }
  return XferStart(ch) == 1 ? "" : "XferStart: " + feedback(ch);
}

std::string startDownload(int ch, int protocol, const fs::path& dir, const std::vector<SentFile>& files) {
  XferSetParam(ch, XferDownload, static_cast<unsigned char>(protocol));
  XferSetWorkDir(ch, dir.c_str());
  XferSetDstFile(ch, singleFile(protocol) ? files[0].name.c_str() : "");
  return XferStart(ch) == 1 ? "" : "XferStart: " + feedback(ch);
}

std::vector<Verdict> runAllAtOnce(std::vector<RunSpec> plans) {
  std::vector<Verdict> verdicts(plans.size());
  if (plans.empty()) return verdicts;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> slots;
  int slotCount = plans[0].scenario.peer == Peer::library ? kChannelCount / 2 : kChannelCount;
  for (int slot = 0; slot < slotCount; ++slot) {
    slots.emplace_back([&, slot] {
      for (std::size_t i = next++; i < plans.size(); i = next++) {
        plans[i].slot = slot;
        verdicts[i] = runOnce(plans[i]);
      }
    });
  }
  for (auto& t : slots) t.join();
  return verdicts;
}

std::vector<SentFile> filesFor(int protocol, std::uint64_t seed) {
  auto file = [seed](const char* name, std::size_t size, std::uint64_t salt) {
    return SentFile{name, randomBytes(size, seed * 16 + salt)};
  };
  if (singleFile(protocol)) {
    // A tail that needs padding; no 0x1A at the end, which a receiver
    // could not tell from padding.
    SentFile f = file("soak.bin", 40 * 1024 + 300, 1);
    if (f.content.back() == kSub) f.content.back() = 0x1B;
    return {f};
  }
  if (protocol <= 4) return {file("small.bin", 12 * 1024, 2), file("large.bin", 36 * 1024, 3)};
  if (protocol == 5) return {file("small.bin", 16 * 1024, 4), file("large.bin", 64 * 1024, 5)};
  return {file("small.bin", 8 * 1024, 6), file("large.bin", 24 * 1024, 7)};
}

Verdict runOnce(const RunSpec& plan) {
  const Scenario& s = plan.scenario;
  Verdict v;
  std::vector<SentFile> files = filesFor(s.protocol, plan.seed);
  fs::path from = plan.dir / "from";
  fs::path to = plan.dir / "to";
  fs::create_directories(from);
  fs::create_directories(to);
  for (const SentFile& f : files) writeFile(from / f.name, f.content);

  std::unique_ptr<LineSim> line;
  try {
    line = std::make_unique<LineSim>(lineFor(plan, files));
  } catch (const std::exception& e) {
    v.why = std::string("no line: ") + e.what();
    return v;
  }
  std::vector<Side> sides;
  std::unique_ptr<PeerProcess> peer;
  std::string error;
  bool receiverFirst = s.protocol >= 5;
  if (s.peer == Peer::library) {
    int sender = 2 * plan.slot;
    int receiver = sender + 1;
    sides = {{sender, true}, {receiver, false}};
    error = openChannel(sender, line->portA()) + openChannel(receiver, line->portB());
    if (error.empty() && receiverFirst) error = startDownload(receiver, s.protocol, to, files);
    if (error.empty()) error = startUpload(sender, s.protocol, from, files);
    if (error.empty() && !receiverFirst) error = startDownload(receiver, s.protocol, to, files);
  } else {
    int ch = plan.slot;
    bool sends = s.role == Role::send;
    sides = {{ch, sends}};
    error = openChannel(ch, line->portA());
    const fs::path& peerDir = sends ? to : from;
    PeerOptions o = s.peer == Peer::ckermit
                        ? kermitOptions(plan, line->pathB(), files, peerDir)
                        : lrzsz::peer(lrzszCommand(s, plan.fault, files), line->pathB(), peerDir, plan.dir / "peer.log");
    o.timeout = 300s;
    // Whoever waits first starts first: a ZModem or Kermit receiver, an
    // XModem-family sender.
    bool libraryFirst = sends ? s.peer == Peer::lrzsz : receiverFirst;
    if (error.empty() && libraryFirst) {
      error = sends ? startUpload(ch, s.protocol, from, files) : startDownload(ch, s.protocol, to, files);
    }
    if (error.empty()) peer = std::make_unique<PeerProcess>(o);
    if (error.empty() && !libraryFirst) {
      // C-Kermit needs a moment to open its line; a Send-Init before that
      // waits for its time-out.
      if (s.peer == Peer::ckermit) std::this_thread::sleep_for(500ms);
      error = sends ? startUpload(ch, s.protocol, from, files) : startDownload(ch, s.protocol, to, files);
    }
  }
  if (!error.empty()) {
    v.why = "could not start: " + error;
    for (const Side& side : sides) ClosePort(side.channel);
    return v;
  }

  // Long past any give-up: 120 s of engine time after the last answer,
  // which comes once a pause is over; in real time that is two minutes, and
  // a side still running at an earlier look may only be waiting for it.
  std::chrono::milliseconds giveUp{static_cast<long long>(transfer::kLastFlag) * transfer::kTicksPerFlag *
                                   transfer::kTickMs / platform::timeScale()};
  std::chrono::milliseconds past = std::max<std::chrono::milliseconds>(s.peer == Peer::library ? 90s : 150s,
                                                                       giveUp + 30s);
  auto limit = Clock::now() + past + std::chrono::milliseconds(plan.fault == Fault::pause ? plan.pauseMs : 0);
  for (Side& side : sides) {
    while (busy(side.channel) && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    side.hung = busy(side.channel);
    side.status = GetXferStatus(side.channel);
    side.message = feedback(side.channel);
  }
  bool libraryWhole = true;
  for (const Side& side : sides) libraryWhole = libraryWhole && side.status == 6;
  if (peer) {
    if (!peer->wait(libraryWhole ? 20s : 3s)) peer->kill();
    peer->wait(10s);
  }
  for (const Side& side : sides) ClosePort(side.channel);
  line->stop();
  v.damage = lineSimDamage(plan.dir / "line.log");

  std::ostringstream why;
  for (const Side& side : sides) {
    if (side.hung) why << "channel " << side.channel << " still running past every time-out; ";
    else if (side.status == 1 && side.message.empty()) why << "channel " << side.channel << ": status 1 without a message; ";
    else if (side.status != 1 && side.status != 6) why << "channel " << side.channel << " ended with status " << side.status << "; ";
  }
  // A library side's 6 says that the receiver has every file whole.
  bool anyWhole = std::any_of(sides.begin(), sides.end(), [](const Side& x) { return x.status == 6; });
  bool allWhole = false;
  why << judgeFiles(plan, files, to, anyWhole, allWhole);
  bool noisy = plan.fault != Fault::cut && plan.fault != Fault::pause;
  if (noisy && v.damage == 0) why << "the line did no damage: the run shows nothing; ";
  if (plan.fault == Fault::pause && pausesTowardsReceiver(plan.dir / "line.log", s) == 0) {
    why << "the line never paused: the run shows nothing; ";
  }
  if (plan.fault == Fault::cut) {
    if (readFileText(plan.dir / "line.log").find("\ncut ") == std::string::npos) {
      why << "the line was never cut: the run shows nothing; ";
    }
    if (libraryWhole) why << "complete through a cut line: the cut came too late; ";
  }
  v.why = why.str();
  v.detail = describe(sides);
  if (peer) {
    std::string log = peer->logText();
    v.detail += "peer's last words: " + log.substr(log.size() > 400 ? log.size() - 400 : 0);
  }
  if (!v.why.empty()) {
    v.why += describe(sides);
    if (peer) v.why += "peer log: " + peer->logText();
    v.kind = Verdict::Kind::fault;
  } else {
    v.kind = libraryWhole && allWhole ? Verdict::Kind::intact : Verdict::Kind::honestFailure;
  }
  return v;
}

std::string faultName(Fault fault) {
  switch (fault) {
    case Fault::flip: return "flip 1e-4";
    case Fault::drop: return "drop 1e-4";
    case Fault::burst: return "burst 16x1e-4";
    case Fault::cut: return "cut 55%";
    case Fault::pause: return "pause 0.5-5s";
  }
  return "?";
}

std::string roleName(Role role) {
  switch (role) {
    case Role::send: return "send";
    case Role::receive: return "recv";
    case Role::both: return "send+recv";
  }
  return "?";
}

std::string peerName(Peer peer) {
  switch (peer) {
    case Peer::library: return "library";
    case Peer::lrzsz: return "lrzsz";
    case Peer::ckermit: return "ckermit";
  }
  return "?";
}

}  // namespace quillon::test::soak
