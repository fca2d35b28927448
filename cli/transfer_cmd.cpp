#include "transfer_cmd.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "QuillonWin32.h"
#include "progress.h"

namespace quillon::cli {
namespace {

constexpr int kChannel = 0;
constexpr unsigned char kUpload = 1;
constexpr unsigned char kDownload = 2;
constexpr std::size_t kMaxFolder = 99;
constexpr int kMaxFiles = 30;
// How often the tool looks at the transfer: five times a second while it
// starts, ends or changes; once it has been still for a while, or while a
// file moves whose end is far, less often, down to once a second. On a slow
// line each look is a wake-up that costs more than the transfer's own work.
constexpr int kOftenMs = 200;
constexpr int kSeldomMs = 1000;

class LookPace {
 public:
  int nextMs(const Snapshot& s) {
    double now = nowSeconds();
    bool sameFile = started_ && s.file == file_ && s.status == status_;
    double waitMs = kOftenMs;
    if (sameFile && s.bytes == bytes_) {
      // Still: half the time it has been so.
      waitMs = 500.0 * (now - since_);
    } else if (sameFile && s.bytes > bytes_ && s.size > s.bytes) {
      // Moving: half the time its end is away at the rate since the last change.
      double rate = static_cast<double>(s.bytes - bytes_) / (now - since_);
      waitMs = 500.0 * static_cast<double>(s.size - s.bytes) / rate;
    }
    if (!sameFile || s.bytes != bytes_) {
      started_ = true;
      file_ = s.file;
      status_ = s.status;
      bytes_ = s.bytes;
      since_ = now;
    }
    if (waitMs >= kSeldomMs) return kSeldomMs;
    return waitMs <= kOftenMs ? kOftenMs : static_cast<int>(waitMs);
  }

 private:
  bool started_ = false;
  std::string file_;
  int status_ = 0;
  long long bytes_ = 0;
  double since_ = 0;
};

int usage(const std::string& message) {
  std::fprintf(stderr, "quillon: %s\n", message.c_str());
  return kExitUsage;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "quillon: %s\n", message.c_str());
  return kExitFailed;
}

struct SplitPath {
  std::string folder;
  std::string name;
};

SplitPath split(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The folder as the library should get it: as given when it fits, else its
// absolute form when that fits.
std::optional<std::string> folderText(const std::string& folder) {
  if (folder.size() <= kMaxFolder) return folder;
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) != nullptr && std::string(real).size() <= kMaxFolder) return std::string(real);
  return std::nullopt;
}

// Opens the port and sets direction and protocol; the exit status on failure.
std::optional<int> prepare(const TransferArgs& args, const ProtocolName& protocol, unsigned char direction) {
  std::string error;
  auto port = portNameFor(args.port, error);
  if (!port) return usage("--port " + args.port + ": " + error);
  if (auto message = openPort(kChannel, *port, args.line)) return failure(*message);
  XferSetParam(kChannel, direction, static_cast<unsigned char>(protocol.code));
  return std::nullopt;
}

int refusedBy(const char* what) {
  std::string message = takeFeedback(kChannel);
  ClosePort(kChannel);
  return failure(message.empty() ? std::string(what) + " was refused" : message);
}

}  // namespace

int runSend(const TransferArgs& args) {
  const ProtocolName* protocol = findProtocol(args.protocol);
  if (protocol == nullptr) return usage("unknown protocol " + args.protocol);
  if (protocol->singleFile && args.files.size() != 1) {
    return usage(std::string(protocol->name) + " sends exactly one file; use ymodem, zmodem or kermit for a batch");
  }
  if (args.files.size() > static_cast<std::size_t>(kMaxFiles)) {
    return usage("at most 30 files can be sent at once");
  }
  // The library sends names relative to one folder.
  std::vector<std::string> names;
  std::string folder;
  for (const auto& file : args.files) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return usage(file + " is not a readable file");
    SplitPath parts = split(file);
    if (parts.name.empty()) return usage(file + " is not a file name");
    if (folder.empty()) {
      folder = parts.folder;
    } else if (!sameFolder(folder, parts.folder)) {
      return usage("the files of one send must be in one folder (" + folder + " and " + parts.folder +
                   "); send each folder on its own");
    }
    names.push_back(parts.name);
  }
  auto workDir = folderText(folder);
  if (!workDir) return usage("the folder " + folder + " has a path longer than 99 characters");

  if (auto status = prepare(args, *protocol, kUpload)) return *status;
  if (XferSetWorkDir(kChannel, workDir->c_str()) != 1) return refusedBy("the folder");
  XferClearAllFiles(kChannel);
  for (const auto& name : names) {
    if (XferAddFile(kChannel, name.c_str()) != 1) return refusedBy("the file");
  }
  if (XferStart(kChannel) != 1) return refusedBy("the transfer");
  return watchTransfer(kChannel, "send", args.json);
}

int runReceive(const TransferArgs& args) {
  const ProtocolName* protocol = findProtocol(args.protocol);
  if (protocol == nullptr) return usage("unknown protocol " + args.protocol);
  if (protocol->singleFile && args.as.empty()) {
    return usage(std::string(protocol->name) + " does not carry a file name: give --as NAME");
  }
  if (!protocol->singleFile && !args.as.empty()) {
    return usage(std::string("--as is for xmodem, xmodem-crc and xmodem-1k; ") + protocol->name +
                 " stores the files under the names the sender gives");
  }
  auto workDir = folderText(args.dir);
  if (!workDir) return usage("the folder " + args.dir + " has a path longer than 99 characters");

  if (auto status = prepare(args, *protocol, kDownload)) return *status;
  if (XferSetWorkDir(kChannel, workDir->c_str()) != 1) return refusedBy("the folder");
  if (protocol->singleFile && XferSetDstFile(kChannel, args.as.c_str()) != 1) return refusedBy("the file name");
  if (XferStart(kChannel) != 1) return refusedBy("the transfer");
  return watchTransfer(kChannel, "receive", args.json);
}

int watchTransfer(int channel, const std::string& label, bool json) {
  ProgressView view(chooseOutputMode(json), label);
  std::string lastMessage;
  auto takeMessages = [&] {
    std::string text = takeFeedback(channel);
    if (!text.empty()) {
      lastMessage = text;
      view.feedback(text);
    }
  };
  EndWatch endWatch;
  LookPace pace;
  for (;;) {
    if (interrupted()) {
      XferStop(channel);
      takeMessages();
      ClosePort(channel);
      view.end(kStatusFailed, "interrupted", "stopped by Ctrl-C");
      std::fprintf(stderr, "quillon: stopped by Ctrl-C; the files received so far are kept\n");
      return kExitInterrupted;
    }
    takeMessages();
    Snapshot s = takeSnapshot(channel);
    view.update(s);
    if (endWatch.ended(s.status)) {
      ClosePort(channel);
      takeMessages();
      if (s.status == kStatusComplete) {
        view.end(s.status, "complete", lastMessage);
        return kExitOk;
      }
      view.end(s.status, "failed", lastMessage);
      return failure(lastMessage.empty() ? "the transfer failed" : lastMessage);
    }
    sleepMs(pace.nextMs(s));
  }
}

}  // namespace quillon::cli
