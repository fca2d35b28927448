// How a transfer shows itself: a progress line on a terminal, one JSON object
// per event with --json, nothing otherwise (errors still go to stderr).
#pragma once

#include <cstdio>
#include <string>

namespace quillon::cli {

enum class OutputMode { terminal, json, quiet };
OutputMode chooseOutputMode(bool json);

// What a transfer command was asked to show, and where.
struct OutputChoice {
  bool json = false;
  bool quiet = false;    // no progress, no texts; errors only
  bool verbose = false;  // the library's texts and the per-file results on stderr
  bool stdio = false;    // stdout is the line: everything goes to stderr
};

// What the progress getters said at one moment. The name is read before
// and after the figures, so a look that saw a new file begin is known.
struct Snapshot {
  int status = 0;
  std::string file;
  long long bytes = 0;
  long long size = 0;
  bool settled = true;  // the name did not change while the figures were read
};
Snapshot takeSnapshot(int channel);

// The outcome of one file of a transfer.
struct FileReport {
  // Its place in the batch, from 1: in a send's list; on receive, in the
  // order the files are reported, which is the order they came in as far as
  // the looks saw them (files that pass between two looks go in the order
  // the folder lists them).
  int index = 0;
  std::string file;        // the name the transfer gave it
  std::string savedAs;     // receive: its name in the folder; empty when not kept
  long long bytes = -1;    // -1 when not known
  long long size = -1;
  const char* outcome = "";  // complete, skipped, failed, not sent, refused, unknown
  bool seen = true;        // a look showed it as the current file
};

std::string jsonString(const std::string& text);
std::string jsonName(const char* key, const std::string& name);
std::string formatBytes(double bytes);
std::string formatSeconds(double seconds);

class ProgressView {
 public:
  // label goes in front of every terminal line ("zmodem", "recv").
  ProgressView(OutputMode mode, std::string label);
  ProgressView(const OutputChoice& choice, std::string label);

  // A feedback text of the library, shown as it comes.
  void feedback(const std::string& text);
  // Shows the state at most a few times a second, and always when the
  // status or the file changes.
  void update(const Snapshot& snapshot);
  // The result of one file.
  void file(const FileReport& report);
  // A message of the tool to the user (stderr), unless --quiet.
  void note(const std::string& text);
  // Ends the progress line; result is "complete", "failed", "interrupted"...
  void end(int status, const char* result, const std::string& message);
  // Leaves the terminal line so another text can be printed.
  void breakLine();

 private:
  void render(const Snapshot& s, double now);
  // A plain line on stderr beside JSON or silence (-v).
  bool verboseLines() const;

  OutputMode mode_;
  std::FILE* out_;  // the progress line or the JSON events
  bool verbose_ = false;
  bool quiet_ = false;
  std::string label_;
  double started_;
  double lastRender_ = -1;
  int lastStatus_ = -1;
  std::string lastFile_;
  long long lastBytes_ = -1;
  double fileStarted_;
  long long fileStartBytes_ = 0;
  bool lineOpen_ = false;
};

}  // namespace quillon::cli
