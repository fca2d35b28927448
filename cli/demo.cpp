/*
 * Sends generated files between two channels of the library inside one process and compares what
 * arrives byte for byte. runDemo settles the arguments and the folder, then Demo::run writes the
 * files, opens both ports and takes the protocols one after the other. For each of them, transfer
 * moves a batch and verify compares it with the copies held in memory, both adding to one Outcome
 * that printTable turns into a row. The ports must be open before transfer uses the channels, and
 * at the end they are closed before the cable is stopped.
 */
#include "demo.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <tuple>

#include "QuillonWin32.h"
#include "cable.h"
#include "common.h"
#include "files.h"
#include "progress.h"

namespace quillon::cli {
namespace {

constexpr int kSender = 0;
constexpr int kReceiver = 1;
constexpr unsigned char kUpload = XferUpload;
constexpr unsigned char kDownload = XferDownload;
constexpr unsigned kPortBaud = 115200;  // what the ports are set to; the cable sets the pace
constexpr double kPeerGrace = 3.0;      // seconds one side may go on after the other failed

using Bytes = std::vector<unsigned char>;

struct DemoFile {
  std::string name;
  Bytes bytes;
};

// Deterministic bytes with every value in them, so each protocol meets the
// characters it has to escape; the last byte is never the XModem pad (0x1A),
// which a receiver may trim.
Bytes generate(std::size_t size, unsigned seed) {
  Bytes out(size);
  // Adding 1 keeps the state from being zero for seed 0; the shifts and xors below would leave a
  // zero state at zero forever.
  unsigned long long x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = i < 256 ? static_cast<unsigned char>(i) : static_cast<unsigned char>(x >> 24);
  }
  // A 27-byte file would end at index 26, which is 0x1A, so it ends in 'E' instead. An empty file
  // has no last byte for back() to read.
  if (!out.empty() && out.back() == 0x1a) out.back() = 'E';
  return out;
}

bool writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::optional<Bytes> readBytes(const std::string& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads and drops whatever a finished transfer left on the line.
void drain(int channel) {
  unsigned char buffer[3000];
  double quietSince = nowSeconds();
  // The line has to stay quiet for 0.15 seconds in a row, as every arrival restarts the count. A
  // transfer drains both channels before its clock starts, so this wait is not in the seconds
  // shown.
  while (nowSeconds() - quietSince < 0.15) {
    unsigned received = 0;
    ReceiveData(channel, buffer, sizeof buffer, &received);
    if (received > 0) quietSince = nowSeconds();
    sleepMs(10);
  }
}

// Summed over the transfers of one protocol. files and bytes grow only after a transfer that
// completed, while seconds also takes in one that failed after both sides had started. run sets
// intact to true first; from then on it is only cleared.
struct Outcome {
  int files = 0;
  long long bytes = 0;
  double seconds = 0;
  bool intact = false;
  bool interrupted = false;
  std::string note;
};

// Keeps the first message that explains a failure.
void noteOnce(Outcome& outcome, const std::string& text) {
  if (outcome.note.empty()) outcome.note = text;
}

class Demo {
 public:
  Demo(const DemoArgs& args, std::string root) : args_(args), root_(std::move(root)) {}

  int run();

 private:
  bool makeFiles();
  bool transfer(const ProtocolName& protocol, const std::string& label, const std::vector<const DemoFile*>& batch,
                const std::string& recvDir, Outcome& outcome);
  void verify(const std::string& recvDir, const std::vector<const DemoFile*>& batch, Outcome& outcome);
  void printTable(const std::vector<std::pair<std::string, Outcome>>& results);

  const DemoArgs& args_;
  std::string root_;
  std::string sendDir_;
  // The batches hold pointers to these elements, so the vector must not grow once makeFiles is
  // done.
  std::vector<DemoFile> files_;
  OutputMode mode_ = chooseOutputMode(false);
};

bool Demo::makeFiles() {
  sendDir_ = joinPath(root_, "send");
  if (!makeFolders(sendDir_)) return false;
  // With the defaults, size 16384 and 3 files, the sizes come to 5462, 10960 and 16459 bytes. The
  // added 37 * i + 1 gives even the smallest file a byte and makes each at least 37 bytes longer
  // than the one before, so no two files compare equal.
  for (int i = 0; i < args_.files; ++i) {
    // Sizes spread up to the largest, none a whole number of blocks.
    long long size = args_.size * (i + 1) / args_.files + 37 * i + 1;
    DemoFile file{"file" + std::to_string(i + 1) + ".bin", generate(static_cast<std::size_t>(size), i)};
    if (!writeBytes(joinPath(sendDir_, file.name), file.bytes)) return false;
    files_.push_back(std::move(file));
  }
  return true;
}

bool Demo::transfer(const ProtocolName& protocol, const std::string& label,
                    const std::vector<const DemoFile*>& batch, const std::string& recvDir, Outcome& outcome) {
  drain(kSender);
  drain(kReceiver);
  auto code = static_cast<unsigned char>(protocol.code);
  XferSetParam(kReceiver, kDownload, code);
  XferSetWorkDir(kReceiver, recvDir.c_str());
  // The receiver has to be told the name for these protocols. run gives them batches of one, so
  // front() is the whole batch.
  if (protocol.singleFile) XferSetDstFile(kReceiver, batch.front()->name.c_str());
  XferSetParam(kSender, kUpload, code);
  XferSetWorkDir(kSender, sendDir_.c_str());
  XferClearAllFiles(kSender);
  long long bytes = 0;
  for (const DemoFile* f : batch) {
    XferAddFile(kSender, f->name.c_str());
    bytes += static_cast<long long>(f->bytes.size());
  }
  double started = nowSeconds();
  // The receiver starts first, so it is already running when the sender begins. That is also why a
  // sender that does not start has to stop the receiver before returning.
  if (XferStart(kReceiver) != 1) {
    noteOnce(outcome, "receiver: " + takeFeedback(kReceiver));
    return false;
  }
  if (XferStart(kSender) != 1) {
    noteOnce(outcome, "sender: " + takeFeedback(kSender));
    XferStop(kReceiver);
    return false;
  }

  // Generous: three times the line time of the data, plus the slowest start.
  double lineTime = args_.baud > 0 ? static_cast<double>(bytes) * 10.0 / static_cast<double>(args_.baud) : 0;
  // Ten bits a byte: the default files make 32881 bytes, 2.85 seconds at 115200 baud, so the limit
  // is about 38.6 seconds. With baud 0 the line time is zero and 30 seconds remain.
  double deadline = nowSeconds() + 3 * lineTime + 30;
  ProgressView view(mode_, label);
  double firstEnd = 0;
  int sendStatus = 0;
  int recvStatus = 0;
  EndWatch sendEnd;
  EndWatch recvEnd;
  std::string lastSend;
  std::string lastRecv;
  auto takeMessages = [&] {
    for (auto [channel, side, last] :
         {std::tuple{kSender, "send: ", &lastSend}, std::tuple{kReceiver, "receive: ", &lastRecv}}) {
      std::string text = takeFeedback(channel);
      if (text.empty()) continue;
      view.feedback(side + text);
      *last = side + text;
    }
  };
  for (;;) {
    takeMessages();
    Snapshot s = takeSnapshot(kSender);
    view.update(s);
    sendStatus = s.status;
    recvStatus = GetXferStatus(kReceiver);
    bool sendDone = sendEnd.ended(sendStatus);
    bool recvDone = recvEnd.ended(recvStatus);
    if (sendDone && recvDone) break;
    double now = nowSeconds();
    if (firstEnd == 0 && (sendDone || recvDone)) firstEnd = now;
    // Only a failure cuts the other side short: if the receiver fails at 5 s and the sender is
    // still going after 8 s, both are stopped. When one side merely completes first, the other may
    // work on until the deadline.
    bool peerStuck = firstEnd > 0 && now - firstEnd > kPeerGrace &&
                     (sendStatus == kStatusFailed || recvStatus == kStatusFailed);
    if (interrupted() || now > deadline || peerStuck) {
      if (interrupted()) outcome.interrupted = true;
      else if (now > deadline) noteOnce(outcome, "timed out");
      XferStop(kSender);
      XferStop(kReceiver);
      sendStatus = GetXferStatus(kSender);
      recvStatus = GetXferStatus(kReceiver);
      break;
    }
    sleepMs(50);
  }
  outcome.seconds += nowSeconds() - started;
  takeMessages();
  bool ok = sendStatus == kStatusComplete && recvStatus == kStatusComplete;
  // noteOnce keeps the first text, so the order is a ranking: a time-out noted above or Ctrl-C,
  // then the failed receiver's last message, else the sender's. An empty message leaves the note
  // empty, and the general text fills it.
  if (!ok) {
    if (outcome.interrupted) noteOnce(outcome, "stopped by Ctrl-C");
    noteOnce(outcome, recvStatus == kStatusFailed && !lastRecv.empty() ? lastRecv : lastSend);
    noteOnce(outcome, "the transfer failed");
  }
  view.end(ok ? kStatusComplete : kStatusFailed, ok ? "complete" : "failed", outcome.note);
  return ok;
}

// Looks at every file of the batch even after a mismatch, though only the first gets into the
// note. It clears intact but never sets it, so a later good batch cannot hide an earlier bad one.
void Demo::verify(const std::string& recvDir, const std::vector<const DemoFile*>& batch, Outcome& outcome) {
  for (const DemoFile* f : batch) {
    auto got = readBytes(joinPath(recvDir, f->name));
    if (!got) {
      noteOnce(outcome, f->name + " missing");
      outcome.intact = false;
    } else if (*got != f->bytes) {
      noteOnce(outcome, f->name + " differs (" + std::to_string(got->size()) + " of " +
                            std::to_string(f->bytes.size()) + " bytes)");
      outcome.intact = false;
    }
  }
}

void Demo::printTable(const std::vector<std::pair<std::string, Outcome>>& results) {
  std::printf("\n%-11s %5s %9s %8s %10s %10s  %-6s %s\n", "protocol", "files", "bytes", "seconds", "bytes/s",
              "efficiency", "intact", "note");
  for (const auto& [name, o] : results) {
    double rate = o.seconds > 0 ? static_cast<double>(o.bytes) / o.seconds : 0;
    char efficiency[16] = "-";
    // At 115200 baud the line carries 11520 bytes/s, so 32881 bytes in 3 seconds, 10960 bytes/s,
    // show as 95%. The dash stays for an unlimited line, which has no maximum to compare with, and
    // for a protocol whose files are not intact.
    if (args_.baud > 0 && o.intact) {
      std::snprintf(efficiency, sizeof efficiency, "%.0f%%", 100.0 * rate / (static_cast<double>(args_.baud) / 10.0));
    }
    std::printf("%-11s %5d %9lld %8.2f %10.0f %10s  %-6s %s\n", name.c_str(), o.files, o.bytes, o.seconds, rate,
                efficiency, o.intact ? "yes" : "no", o.note.c_str());
  }
  if (args_.baud > 0) {
    std::printf("Line: %llu baud, 8N1 (%llu bytes/s at most).\n", args_.baud, args_.baud / 10);
  } else {
    std::printf("Line: unlimited speed.\n");
  }
}

int Demo::run() {
  if (!makeFiles()) {
    std::fprintf(stderr, "quillon: cannot write the demo files in %s\n", sendDir_.c_str());
    return kExitFailed;
  }
  InProcessCable cable;
  LineOptions line;
  std::string ports[2];
  const char* what = "Ports";
  if (args_.ports.empty()) {
    std::string why;
    if (!cable.start(args_.baud, why)) {
      std::fprintf(stderr, "quillon: the virtual cable cannot be made: %s\n", why.c_str());
      return kExitFailed;
    }
    ports[0] = cable.portA();
    ports[1] = cable.portB();
    line.baud = kPortBaud;
    what = "Virtual null-modem cable";
  } else {
    // Two ports joined by a null-modem cable: their speed is the line's.
    ports[0] = args_.ports[0];
    ports[1] = args_.ports[1];
    // The cast loses nothing: for real ports runDemo has refused 0 and speeds above 0xFFFFFFFF.
    line.baud = static_cast<unsigned>(args_.baud);
  }
  for (auto [channel, port] : {std::pair{kSender, ports[0]}, std::pair{kReceiver, ports[1]}}) {
    if (auto message = openPort(channel, port, line)) {
      std::fprintf(stderr, "quillon: %s\n", message->c_str());
      ClosePort(kSender);
      return kExitFailed;
    }
  }
  std::printf("%s %s <-> %s; files in %s%s\n", what, ports[0].c_str(), ports[1].c_str(), root_.c_str(),
              args_.keep.empty() ? " (removed at the end; --keep DIR keeps them)" : "");
  std::fflush(stdout);

  std::vector<std::pair<std::string, Outcome>> results;
  bool allIntact = true;
  for (const auto& name : args_.protocols) {
    // The names have to be ones findProtocol knows; they come from protocolNames(), directly or
    // through the parser's check against it.
    const ProtocolName& protocol = *findProtocol(name);
    std::string recvDir = joinPath(root_, "recv-" + name);
    makeFolders(recvDir);
    Outcome outcome;
    outcome.intact = true;
    // The single-file protocols carry the batch one transfer per file.
    std::vector<std::vector<const DemoFile*>> transfers;
    if (protocol.singleFile) {
      for (const auto& f : files_) transfers.push_back({&f});
    } else {
      transfers.emplace_back();
      for (const auto& f : files_) transfers.back().push_back(&f);
    }
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      const auto& batch = transfers[t];
      std::string label = name;
      // Appended piece by piece: GCC 12 warns (wrongly) of an overlap in " " + text.
      if (transfers.size() > 1) {
        label.append(" ").append(std::to_string(t + 1)).append("/").append(std::to_string(transfers.size()));
      }
      // A failed transfer ends this protocol and its files are not counted; the next protocol
      // still gets its turn unless Ctrl-C was pressed.
      if (!transfer(protocol, label, batch, recvDir, outcome)) {
        outcome.intact = false;
        break;
      }
      verify(recvDir, batch, outcome);
      for (const DemoFile* f : batch) {
        outcome.files += 1;
        outcome.bytes += static_cast<long long>(f->bytes.size());
      }
    }
    if (mode_ == OutputMode::quiet) {
      std::printf("%s: %s%s%s\n", name.c_str(), outcome.intact ? "intact" : "NOT intact",
                  outcome.note.empty() ? "" : ", ", outcome.note.c_str());
      std::fflush(stdout);
    }
    allIntact = allIntact && outcome.intact;
    bool stop = outcome.interrupted;
    results.emplace_back(name, outcome);
    if (stop) break;
  }
  ClosePort(kSender);
  ClosePort(kReceiver);
  cable.stop();
  printTable(results);
  // Ctrl-C decides the exit status whatever the results were; otherwise success needs every
  // protocol to have run with every file intact.
  if (interrupted()) return interruptExitStatus();
  return allIntact && results.size() == args_.protocols.size() ? kExitOk : kExitFailed;
}

}  // namespace

int runDemo(const DemoArgs& given) {
  // A copy, because the protocol list and the port names are filled in or replaced below. The
  // ports and the speed are checked before a folder is made, so a refusal there leaves nothing
  // behind.
  DemoArgs args = given;
  if (args.protocols.empty()) args.protocols = protocolNames();
  if (args.ports.empty() && !InProcessCable::available()) {
    std::fprintf(stderr, "quillon: %s\n", InProcessCable::unavailableText());
    return kExitUsage;
  }
  for (auto& port : args.ports) {
    std::string error;
    auto name = portNameFor(port, error);
    if (!name) {
      std::fprintf(stderr, "quillon: --ports %s: %s\n", port.c_str(), error.c_str());
      return kExitUsage;
    }
    port = *name;
  }
  // Zero stands for no limit, which only the simulated line can give, and 4294967296 would turn
  // into 0 in the 32-bit speed that run sets for the ports.
  if (!args.ports.empty() && (args.baud == 0 || args.baud > 0xFFFFFFFFull)) {
    std::fprintf(stderr, "quillon: --baud %llu %s; give the speed of the ports\n", args.baud,
                 InProcessCable::available() ? "is for the simulated line" : "is not a speed a port takes");
    return kExitUsage;
  }
  std::string root;
  bool temporary = args.keep.empty();
  if (temporary) {
    std::string why;
    root = makeTemporaryFolder("quillon-demo", why);
    if (root.empty()) {
      std::fprintf(stderr, "quillon: cannot make a folder for the demo files\n");
      return kExitFailed;
    }
  } else {
    root = absolutePath(args.keep);
  }
  // The library takes folders of at most 99 characters.
  if (joinPath(root, "recv-xmodem-crc").size() > 99) {
    std::fprintf(stderr, "quillon: the folder %s is too long for the library (at most 80 characters)\n", root.c_str());
    return kExitUsage;
  }
  // The Demo is gone at the end of this statement, its ports closed, before the folder it worked
  // in is removed.
  int status = Demo(args, root).run();
  if (temporary) removeTree(root);
  return status;
}

}  // namespace quillon::cli
