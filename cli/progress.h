// How a transfer shows itself: a progress line on a terminal, one JSON object
// per event with --json, nothing otherwise (errors still go to stderr).
#pragma once

#include <cstdio>
#include <string>

namespace quillon::cli {

enum class OutputMode { terminal, json, quiet };
OutputMode chooseOutputMode(bool json);

// What the progress getters said at one moment.
struct Snapshot {
  int status = 0;
  std::string file;
  long long bytes = 0;
  long long size = 0;
};
Snapshot takeSnapshot(int channel);

std::string jsonString(const std::string& text);
std::string formatBytes(double bytes);
std::string formatSeconds(double seconds);

class ProgressView {
 public:
  // label goes in front of every terminal line ("zmodem", "recv").
  ProgressView(OutputMode mode, std::string label);

  // A feedback text of the library, shown as it comes.
  void feedback(const std::string& text);
  // Shows the state at most a few times a second, and always when the
  // status or the file changes.
  void update(const Snapshot& snapshot);
  // Ends the progress line; result is "complete", "failed" or "interrupted".
  void end(int status, const char* result, const std::string& message);
  // Leaves the terminal line so another text can be printed.
  void breakLine();

 private:
  void render(const Snapshot& s, double now);

  OutputMode mode_;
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
