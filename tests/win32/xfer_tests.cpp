// File transfers through the DLL under Wine, one case per run:
//   quillon_xfer_tests CASE send PROTOCOL PORT WORKDIR READY NAME...
//   quillon_xfer_tests CASE receive PROTOCOL PORT WORKDIR READY REFDIR NAME...
//   quillon_xfer_tests CASE self PROTOCOL PORTA PORTB SRCDIR DSTDIR NAME...
//   quillon_xfer_tests CASE stop PROTOCOL PORTA PORTB SRCDIR DSTDIR NAME
//   quillon_xfer_tests CASE stalled PROTOCOL PORTA PORTB SRCDIR DSTDIR NAME
//   quillon_xfer_tests CASE vanish PROTOCOL PORTA PORTB SRCDIR DSTDIR MIDWAY CUT NAME
// "send" uploads NAME... from WORKDIR to a peer on PORT; "receive" downloads
// into WORKDIR the files NAME... whose originals lie in REFDIR (under XModem
// the one NAME is the destination name); "self" uploads from channel 0 on
// PORTA to channel 1 on PORTB; "stop" does the same and stops both channels
// part way through the file; "stalled" stops them once the line between
// them (paused by the harness) takes no more; "vanish" makes MIDWAY once the
// file is part way, and once the harness has made CUT (after it took the
// line away) both channels must end at once, saying why. READY is a file
// made once the transfer has started, so the harness knows when to start its
// peer ("-" for none).
// Folders are Windows paths; the harness compares the files afterwards.
// While a transfer runs its status, progress and input count are sampled and
// checked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "library.h"
#include "xfer_steps.h"

namespace {

using wine_tests::Api;
using wine_tests::Checker;
using wine_tests::feedback;
using wine_tests::fileSize;
using wine_tests::markReady;
using wine_tests::openPort;
using wine_tests::start;

constexpr int kZmodem = 5;
constexpr DWORD kTransferLimitMs = 30000;

struct Expected {
  std::string name;
  long size;
};

// Watches one channel's transfer through its getters.
class Watch {
 public:
  Watch(const Api& api, int channel, std::vector<Expected> files, bool sizeKnown)
      : api_(api), channel_(channel), files_(std::move(files)), sizeKnown_(sizeKnown) {}

  bool ended() const { return status_ == 1 || status_ == 6; }
  int status() const { return status_; }

  void sample() {
    status_ = api_.GetXferStatus(channel_);
    if (status_ < 2 || status_ > 6) badStatus_ = status_;
    // A user interface polls the input count too: it counts the port's
    // queue and leaves the transfer's own reads and writes alone.
    if (api_.GetInputDataCount(channel_) < 0) fault_ = "a negative input count";
    if (status_ < 3 || status_ > 5) return;
    long bytes = api_.XferGetCurrBytes(channel_);
    long size = api_.XferGetCurrFileSize(channel_);
    char name[100] = {};
    int length = 0;
    api_.XferGetCurrFileName(channel_, name, &length);
    if (length == 0) return;
    int index = find(name);
    if (index < 0) {
      fault_ = std::string("a name not in the batch: \"") + name + "\"";
      return;
    }
    // The getters are read one after another while the engine moves to the
    // next file, so a sample next to a change of name may mix the two files'
    // figures: a doubt counts only when the next sample shows the same file.
    if (index != index_) {
      if (index < index_) fault_ = std::string("went back to ") + name;
      doubt_.clear();
      index_ = index;
      bytes_ = 0;
      return;
    }
    if (!doubt_.empty()) fault_ = doubt_;
    doubt_.clear();
    const Expected& file = files_[index];
    if (bytes < bytes_) {
      doubt_ = file.name + ": bytes went back from " + std::to_string(bytes_) + " to " + std::to_string(bytes);
    }
    if (bytes > file.size) doubt_ = file.name + ": " + std::to_string(bytes) + " bytes of " + std::to_string(file.size);
    if (sizeKnown_ && size != file.size) doubt_ = file.name + ": size " + std::to_string(size);
    if (bytes > 0 && bytes < file.size) midFile_ = true;
    bytes_ = bytes;
  }

  // The checks once the transfer has ended.
  void report(Checker& c, const char* what) {
    std::string f = feedback(api_, channel_);
    c.check(status_ == 6, (std::string(what) + " ends with status 6").c_str(), "status %d, \"%s\"", status_,
            f.c_str());
    c.check(badStatus_ == -1, (std::string(what) + " reports only the running statuses on the way").c_str(),
            "saw %d", badStatus_);
    c.check(fault_.empty(), (std::string(what) + " progress stays within each file, in batch order").c_str(), "%s",
            fault_.c_str());
    c.check(midFile_, (std::string(what) + " progress seen part way through a file").c_str());
    const Expected& last = files_.back();
    char name[100] = {};
    int length = 0;
    api_.XferGetCurrFileName(channel_, name, &length);
    long bytes = api_.XferGetCurrBytes(channel_);
    long size = api_.XferGetCurrFileSize(channel_);
    c.check(last.name == name && length == static_cast<int>(last.name.size()) && bytes == last.size &&
                size == (sizeKnown_ ? last.size : 0),
            (std::string(what) + " ends on the last file, all its bytes counted").c_str(),
            "\"%s\" (%d), %ld bytes, size %ld; expected \"%s\", %ld", name, length, bytes, size, last.name.c_str(),
            last.size);
  }

 private:
  int find(const char* name) const {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }

  const Api& api_;
  int channel_;
  std::vector<Expected> files_;
  bool sizeKnown_;
  int status_ = 0;
  int badStatus_ = -1;
  int index_ = -1;
  long bytes_ = 0;
  bool midFile_ = false;
  std::string doubt_;
  std::string fault_;
};

// Opens both ports and starts channel 0 sending to channel 1, the side that
// waits for the other's first word first.
bool startPair(Checker& c, const std::string& caseName, const Api& api, int protocol, char** argv,
               const std::vector<std::string>& names) {
  const char* src = argv[6];
  const char* dst = argv[7];
  if (!openPort(c, caseName, api, 0, argv[4]) || !openPort(c, caseName, api, 1, argv[5])) return false;
  if (protocol >= kZmodem) {
    return start(c, caseName, api, 1, 2, protocol, dst, names) && start(c, caseName, api, 0, 1, protocol, src, names);
  }
  return start(c, caseName, api, 0, 1, protocol, src, names) && start(c, caseName, api, 1, 2, protocol, dst, names);
}

// Samples every watch until all have ended; stops the transfers at the limit.
void follow(const Api& api, std::vector<Watch*> watches, const std::vector<int>& channels) {
  ULONGLONG deadline = GetTickCount64() + kTransferLimitMs;
  for (;;) {
    bool all = true;
    for (Watch* w : watches) {
      w->sample();
      all = all && w->ended();
    }
    if (all) return;
    if (GetTickCount64() > deadline) {
      for (int ch : channels) api.XferStop(ch);
      return;
    }
    Sleep(1);
  }
}

std::vector<Expected> expected(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<Expected> files;
  for (const auto& n : names) files.push_back({n, fileSize(dir + "\\" + n)});
  return files;
}

// Stops both channels of a channel-to-channel transfer part way through its
// file: each XferStop must end its threads at once and close the file.
void stopPartWay(Checker& c, const std::string& caseName, const Api& api, const std::string& dstDir,
                 const Expected& file) {
  ULONGLONG deadline = GetTickCount64() + kTransferLimitMs;
  long seen = 0;
  while (seen < file.size / 4 && api.GetXferStatus(1) != 1 && api.GetXferStatus(1) != 6 &&
         GetTickCount64() < deadline) {
    Sleep(1);
    seen = api.XferGetCurrBytes(1);
  }
  bool partWay = c.check(seen >= file.size / 4 && seen < file.size, (caseName + ": the file is part way").c_str(),
                         "%ld of %ld bytes, status %d", seen, file.size, api.GetXferStatus(1));
  ULONGLONG before = GetTickCount64();
  int stopped = api.XferStop(0) + api.XferStop(1);
  ULONGLONG took = GetTickCount64() - before;
  if (!partWay) return;
  c.check(stopped == 2 && took < 1000, (caseName + ": XferStop of both channels returns 1 at once").c_str(),
          "%d, %llu ms", stopped, took);
  int sending = api.GetXferStatus(0);
  int receiving = api.GetXferStatus(1);
  c.check(sending == 1 && receiving == 1, (caseName + ": both channels end with status 1").c_str(), "%d, %d",
          sending, receiving);
  long sent = api.XferGetCurrBytes(0);
  long received = api.XferGetCurrBytes(1);
  Sleep(300);
  c.check(api.XferGetCurrBytes(0) == sent && api.XferGetCurrBytes(1) == received && received < file.size,
          (caseName + ": nothing moves after the stop").c_str(), "%ld and %ld, then %d and %d", sent, received,
          api.XferGetCurrBytes(0), api.XferGetCurrBytes(1));
  // Windows refuses to delete a file that is still open.
  std::string partial = dstDir + "\\" + file.name;
  long size = fileSize(partial);
  bool deleted = DeleteFileA(partial.c_str()) != 0;
  DWORD error = deleted ? 0 : GetLastError();
  c.check(size >= 0 && size < file.size && deleted,
          (caseName + ": the partial file is closed (it can be deleted)").c_str(), "size %ld, error %lu", size,
          error);
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool ended(const Api& api, int channel) {
  int status = api.GetXferStatus(channel);
  return status == 1 || status == 6;
}

// Waits until the sending channel's count has not moved for a second while
// the file is part way (the paused line took all it could): then XferStop
// on either channel must return at once, not after the pause.
void stopStalled(Checker& c, const std::string& caseName, const Api& api, const std::string& dstDir,
                 const Expected& file) {
  ULONGLONG deadline = GetTickCount64() + kTransferLimitMs;
  long last = -1;
  ULONGLONG still = GetTickCount64();
  while (GetTickCount64() < deadline && !ended(api, 0)) {
    long bytes = api.XferGetCurrBytes(0);
    if (bytes != last) {
      last = bytes;
      still = GetTickCount64();
    } else if (bytes > 0 && GetTickCount64() - still >= 1000) {
      break;
    }
    Sleep(5);
  }
  bool stalled = c.check(last > 0 && last < file.size && !ended(api, 0),
                         (caseName + ": the sender stalls part way on the paused line").c_str(), "%ld of %ld bytes",
                         last, file.size);
  for (int channel : {0, 1}) {
    ULONGLONG before = GetTickCount64();
    int stopped = api.XferStop(channel);
    ULONGLONG took = GetTickCount64() - before;
    if (!stalled) continue;
    c.check(stopped == 1 && took < 2000 && api.GetXferStatus(channel) == 1,
            (caseName + ": XferStop of channel " + std::to_string(channel) + " returns within 2 s, status 1").c_str(),
            "%d after %llu ms, status %d", stopped, took, api.GetXferStatus(channel));
  }
  std::string partial = dstDir + "\\" + file.name;
  long size = fileSize(partial);
  bool deleted = DeleteFileA(partial.c_str()) != 0;
  if (stalled) {
    c.check(size >= 0 && size < file.size && deleted,
            (caseName + ": the partial file is closed (it can be deleted)").c_str(), "size %ld, error %lu", size,
            deleted ? 0 : GetLastError());
  }
}

// Both channels must end within 2 s of the harness's word that the line is
// gone, each with status 1 and the text that says why.
void vanish(Checker& c, const std::string& caseName, const Api& api, const char* midway, const char* cut,
            const Expected& file) {
  ULONGLONG deadline = GetTickCount64() + kTransferLimitMs;
  while (api.XferGetCurrBytes(1) < file.size / 4 && !ended(api, 1) && GetTickCount64() < deadline) Sleep(1);
  bool partWay = c.check(!ended(api, 1) && api.XferGetCurrBytes(1) < file.size,
                         (caseName + ": the file is part way").c_str(), "%ld of %ld bytes, status %d",
                         api.XferGetCurrBytes(1), file.size, api.GetXferStatus(1));
  markReady(midway);
  if (!partWay) return;
  while (!exists(cut) && GetTickCount64() < deadline) Sleep(1);
  ULONGLONG cutAt = GetTickCount64();
  ULONGLONG endedAt[2] = {0, 0};
  while (GetTickCount64() - cutAt < 10000 && (endedAt[0] == 0 || endedAt[1] == 0)) {
    for (int channel : {0, 1}) {
      if (endedAt[channel] == 0 && ended(api, channel)) endedAt[channel] = GetTickCount64();
    }
    Sleep(1);
  }
  for (int channel : {0, 1}) {
    std::string text = feedback(api, channel);
    ULONGLONG took = endedAt[channel] == 0 ? 0 : endedAt[channel] - cutAt;
    c.check(endedAt[channel] != 0 && took < 2000 && api.GetXferStatus(channel) == 1 &&
                text.find("stopped answering") != std::string::npos,
            (caseName + ": channel " + std::to_string(channel) +
             " ends within 2 s of the line going, status 1, saying it stopped answering")
                .c_str(),
            "ended %d after %llu ms, status %d, \"%s\"", endedAt[channel] != 0, took, api.GetXferStatus(channel),
            text.c_str());
  }
}

int usage() {
  std::fprintf(stderr, "usage: see the top of xfer_tests.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string caseName = argv[1];
  const std::string mode = argv[2];
  const int protocol = std::atoi(argv[3]);
  Checker c;
  HMODULE module = LoadLibraryA("QuillonWin32.dll");
  if (!c.check(module != nullptr, (caseName + ": LoadLibrary").c_str(), "error %lu", GetLastError())) return 1;
  Api api = wine_tests::loadApi(module);
  auto label = [&](const char* what) { return caseName + ": " + what; };

  if ((mode == "send" && argc >= 8) || (mode == "receive" && argc >= 9)) {
    const bool upload = mode == "send";
    const char* port = argv[4];
    const char* dir = argv[5];
    const char* ready = argv[6];
    std::vector<std::string> names(argv + (upload ? 7 : 8), argv + argc);
    std::vector<Expected> files = expected(upload ? dir : argv[7], names);
    bool sizeKnown = upload || (protocol >= 3 && protocol <= kZmodem);
    Watch watch(api, 0, files, sizeKnown);
    if (openPort(c, caseName, api, 0, port) && start(c, caseName, api, 0, upload ? 1 : 2, protocol, dir, names)) {
      markReady(ready);
      follow(api, {&watch}, {0});
      watch.report(c, label(upload ? "the upload" : "the download").c_str());
    }
    api.ClosePort(0);
  } else if ((mode == "stop" && argc == 9) || (mode == "stalled" && argc == 9) || (mode == "vanish" && argc == 11)) {
    std::vector<std::string> names{argv[argc - 1]};
    Expected file = expected(argv[6], names)[0];
    if (startPair(c, caseName, api, protocol, argv, names)) {
      if (mode == "stop") {
        stopPartWay(c, caseName, api, argv[7], file);
      } else if (mode == "stalled") {
        stopStalled(c, caseName, api, argv[7], file);
      } else {
        vanish(c, caseName, api, argv[8], argv[9], file);
      }
    }
    api.ClosePort(0);
    api.ClosePort(1);
  } else if (mode == "self" && argc >= 9) {
    std::vector<std::string> names(argv + 8, argv + argc);
    std::vector<Expected> files = expected(argv[6], names);
    Watch sender(api, 0, files, true);
    Watch receiver(api, 1, files, protocol >= 3 && protocol <= kZmodem);
    if (startPair(c, caseName, api, protocol, argv, names)) {
      follow(api, {&sender, &receiver}, {0, 1});
      sender.report(c, label("the sending channel").c_str());
      receiver.report(c, label("the receiving channel").c_str());
    }
    api.ClosePort(0);
    api.ClosePort(1);
  } else {
    return usage();
  }
  FreeLibrary(module);
  return c.failed() == 0 ? 0 : 1;
}
