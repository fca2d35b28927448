#include "transfer_cmd.h"

#include <cstdio>
#include <map>
#include <optional>

#include "QuillonWin32.h"
#include "cancel.h"
#include "files.h"
#include "inbox.h"
#include "progress.h"
#include "quillon/feedback_texts.h"
#include "send_log.h"

namespace quillon::cli {
namespace {

constexpr int kChannel = 0;
// The port name that makes the library's POSIX backend take standard input
// and output as the line.
constexpr char kStandardStreams[] = "-";
constexpr unsigned char kUpload = XferUpload;
constexpr unsigned char kDownload = XferDownload;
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

// Opens the port and sets direction and protocol; the exit status on failure.
std::optional<int> prepare(const TransferArgs& args, const ProtocolName& protocol, unsigned char direction) {
  std::optional<std::string> port;
  if (args.output.stdio) {
    port = kStandardStreams;
  } else {
    std::string error;
    port = portNameFor(args.port, error);
    if (!port) return usage("--port " + args.port + ": " + error);
  }
  if (auto message = openPort(kChannel, *port, args.line)) return failure(*message);
  XferSetParam(kChannel, direction, static_cast<unsigned char>(protocol.code));
  return std::nullopt;
}

int refusedBy(const char* what) {
  std::string message = takeFeedback(kChannel);
  ClosePort(kChannel);
  return failure(message.empty() ? std::string(what) + " was refused" : message);
}

// What a command follows a transfer with, look by look.
class Follower {
 public:
  virtual ~Follower() = default;
  virtual void beforeLook() {}
  virtual void look(const Snapshot& s, ProgressView& view) = 0;
  // A text of the library as the user should read it.
  virtual std::string explain(const std::string& text) { return text; }
};

enum class Ending { complete, failed, interrupted };

struct TransferEnd {
  Ending ending;
  Snapshot last;        // the last look before the port was closed
  std::string message;  // the library's last text
};

// Follows the transfer until it ends or a stop signal comes, then closes
// the port. On a signal the transfer is stopped and the far end is told.
TransferEnd followTransfer(int protocolCode, bool sending, unsigned baud, ProgressView& view, Follower& follower) {
  std::string lastMessage;
  auto takeMessages = [&] {
    std::string text = follower.explain(takeFeedback(kChannel));
    if (!text.empty()) {
      lastMessage = text;
      view.feedback(text);
    }
  };
  EndWatch endWatch;
  LookPace pace;
  for (;;) {
    if (interrupted()) {
      XferStop(kChannel);
      takeMessages();
      Snapshot last = takeSnapshot(kChannel);
      tellFarEnd(kChannel, protocolCode, sending, baud);
      ClosePort(kChannel);
      return {Ending::interrupted, last, lastMessage};
    }
    takeMessages();
    follower.beforeLook();
    Snapshot s = takeSnapshot(kChannel);
    follower.look(s, view);
    view.update(s);
    if (endWatch.ended(s.status)) {
      ClosePort(kChannel);
      takeMessages();
      return {s.status == kStatusComplete ? Ending::complete : Ending::failed, s, lastMessage};
    }
    sleepMs(pace.nextMs(s));
  }
}

// The exit status and the last words of a transfer that did not complete.
int endBadly(const TransferEnd& end, ProgressView& view, const std::string& interruptNote,
             const std::string& extra = {}) {
  if (end.ending == Ending::interrupted) {
    view.end(kStatusFailed, "interrupted", "stopped by " + interruptName());
    std::fprintf(stderr, "quillon: stopped by %s; %s\n", interruptName().c_str(), interruptNote.c_str());
    return interruptExitStatus();
  }
  std::string message = end.message.empty() ? "the transfer failed" : end.message;
  if (!extra.empty()) message += " (" + extra + ")";
  view.end(end.last.status, "failed", message);
  return failure(message);
}

class SendFollower : public Follower {
 public:
  explicit SendFollower(SendLog& log) : log_(log) {}
  void look(const Snapshot& s, ProgressView& view) override { log_.look(s, view); }

 private:
  SendLog& log_;
};

class ReceiveFollower : public Follower {
 public:
  explicit ReceiveFollower(Inbox& inbox) : inbox_(inbox) {}
  void beforeLook() override { inbox_.list(); }
  void look(const Snapshot& s, ProgressView& view) override { inbox_.look(s, view); }
  // The files are the user's in the folder they chose, not in the private one.
  std::string explain(const std::string& text) override { return inbox_.inFolder(text); }

 private:
  Inbox& inbox_;
};

// The private folder of links through which a send takes files from several
// folders; removed with everything in it when the send ends.
class LinkFolder {
 public:
  LinkFolder() = default;
  ~LinkFolder() {
    // The links only: never what they lead to.
    for (const auto& link : links_) removeFile(link);
    std::string why;
    if (!path_.empty()) removeEmptyFolder(path_, why);
  }
  LinkFolder(const LinkFolder&) = delete;
  LinkFolder& operator=(const LinkFolder&) = delete;

  bool make(std::string& why) {
    path_ = makeTemporaryFolder("quillon-send", why);
    return !path_.empty();
  }
  bool add(const std::string& target, const std::string& name, std::string& why) {
    std::string link = joinPath(path_, name);
    if (!linkFile(target, link, why)) return false;
    links_.push_back(link);
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> links_;
};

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
  // Every file is opened first: a file that cannot be sent is refused
  // before the far end hears anything.
  std::vector<SentFile> files;
  bool unreadable = false;
  for (const auto& file : args.files) {
    std::string why;
    auto size = readableSize(file, why);
    if (!size) {
      std::fprintf(stderr, "quillon: cannot send %s: %s\n", file.c_str(), why.c_str());
      unreadable = true;
      continue;
    }
    files.push_back(SentFile{file, splitPath(file).name, *size});
  }
  if (unreadable) return usage("nothing was sent");
  // The library sends names relative to one folder: files from several go
  // through a private folder of links to them, made for the run.
  std::string folder;
  bool severalFolders = false;
  for (const auto& file : args.files) {
    SplitPath parts = splitPath(file);
    if (parts.name.empty()) return usage(file + " is not a file name");
    if (folder.empty()) {
      folder = parts.folder;
    } else if (!sameFile(folder, parts.folder)) {
      severalFolders = true;
    }
  }
  LinkFolder links;
  if (severalFolders) {
    std::map<std::string, std::string> named;  // name -> the first path of that name
    for (const auto& f : files) {
      auto [first, added] = named.emplace(f.name, f.path);
      if (!added && !sameFile(first->second, f.path)) {
        return usage("two files are named " + f.name + " (" + first->second + " and " + f.path +
                     "); the receiver takes the names only: send them apart");
      }
    }
    std::string why;
    if (!links.make(why)) return failure("cannot make a folder for the files to send: " + why);
    for (const auto& [name, path] : named) {
      if (!links.add(path, name, why)) return failure("cannot link " + path + " for the send: " + why);
    }
    folder = links.path();
  }
  auto workDir = folderWithin(folder, kMaxFolder);
  if (!workDir) return usage("the folder " + folder + " has a path longer than 99 characters");

  if (auto status = prepare(args, *protocol, kUpload)) return *status;
  if (XferSetWorkDir(kChannel, workDir->c_str()) != 1) return refusedBy("the folder");
  XferClearAllFiles(kChannel);
  for (const auto& f : files) {
    if (XferAddFile(kChannel, f.name.c_str()) != 1) return refusedBy("the file");
  }
  SendLog log(files);
  log.watchReads();
  if (XferStart(kChannel) != 1) return refusedBy("the transfer");

  ProgressView view(args.output, "send");
  SendFollower follower(log);
  TransferEnd end = followTransfer(protocol->code, true, args.line.baud, view, follower);
  log.finish(end.last, end.ending == Ending::interrupted, view);
  if (end.ending != Ending::complete) return endBadly(end, view, "the far end was told to stop");
  std::vector<std::string> skipped = log.skipped();
  if (!skipped.empty()) {
    std::string names;
    for (const auto& n : skipped) names += (names.empty() ? "" : ", ") + n;
    std::string message = "the receiver skipped " + names;
    view.end(end.last.status, "skipped", message);
    std::fprintf(stderr, "quillon: %s\n", message.c_str());
    return kExitSkipped;
  }
  view.end(end.last.status, "complete", end.message);
  return kExitOk;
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
  if (leavesFolder(args.as) || args.as == "." || args.as == "..") {
    return usage("--as takes a file name (" + args.as + " is not one); the folder goes in --dir");
  }
  Collision policy = args.overwrite ? Collision::overwrite : args.protect ? Collision::protect : Collision::keepBoth;
  // C-Kermit sends its names in upper case and stores received ones that
  // are so in lower case; the tool does as it does.
  Inbox inbox(args.dir, policy, protocol->code == XferProtocolKermit && !args.keepCase);
  std::string error;
  if (!inbox.open(error)) return failure(error);
  auto workDir = folderWithin(inbox.privateFolder(), kMaxFolder);
  if (!workDir) return usage("the folder " + args.dir + " has a path longer than 83 characters");
  inbox.libraryFolder(*workDir);

  if (auto status = prepare(args, *protocol, kDownload)) return *status;
  if (XferSetWorkDir(kChannel, workDir->c_str()) != 1) return refusedBy("the folder");
  if (protocol->singleFile && XferSetDstFile(kChannel, args.as.c_str()) != 1) return refusedBy("the file name");
  if (XferStart(kChannel) != 1) return refusedBy("the transfer");

  ProgressView view(args.output, "receive");
  ReceiveFollower follower(inbox);
  TransferEnd end = followTransfer(protocol->code, false, args.line.baud, view, follower);
  std::string trouble;
  bool diskFull = false;
  texts::Kind said = texts::kindOf(end.message);
  if (end.ending == Ending::failed && (said == texts::Kind::fileNotWritten || said == texts::Kind::fileNotCreated)) {
    trouble = inbox.writeTrouble(&diskFull);
  }
  inbox.finish(end.ending == Ending::complete, end.last, view, diskFull);
  inbox.close(view);
  if (end.ending != Ending::complete) {
    if (!inbox.kept().empty()) {
      std::string names;
      for (const auto& n : inbox.kept()) names += (names.empty() ? "" : ", ") + n;
      view.note("received whole and kept: " + names);
    }
    return endBadly(end, view, "the far end was told to stop; the files received so far are kept", trouble);
  }
  if (inbox.refused() > 0) {
    std::string message = std::to_string(inbox.refused()) + (inbox.refused() == 1 ? " file was" : " files were") +
                          " not kept: the name was taken (--protect)";
    view.end(end.last.status, "refused", message);
    return failure(message);
  }
  view.end(end.last.status, "complete", end.message);
  return kExitOk;
}

}  // namespace quillon::cli
