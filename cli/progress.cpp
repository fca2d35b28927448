/*
 * Turns the state of a running transfer into a progress line on a terminal, JSON events or
 * silence. A caller samples the transfer with takeSnapshot and hands the sample to update, which
 * decides whether it is worth showing and passes it to render. The other printing methods write
 * whole lines between those redraws. They share two pieces of state with render: lineOpen_, set
 * while an unfinished progress line stands on the terminal, and lastRender_, put back to -1 to
 * make the next update draw at once.
 */
#include "progress.h"

#include <cmath>

#include "QuillonWin32.h"
#include "common.h"

namespace quillon::cli {
namespace {

// In seconds. With looks 0.2 s apart, a line drawn at 0 is not redrawn at 0.2 but at 0.4, unless
// the status or file changed.
constexpr double kRenderInterval = 0.25;

}  // namespace

OutputMode chooseOutputMode(bool json) {
  if (json) return OutputMode::json;
  return isTerminal(stdout) ? OutputMode::terminal : OutputMode::quiet;
}

Snapshot takeSnapshot(int channel) {
  Snapshot s;
  // The name is read on both sides of the figures. If the two differ, the later name is kept, but
  // the counts may still belong to the earlier file, so settled is false.
  std::string before = currentFileName(channel);
  s.status = GetXferStatus(channel);
  s.size = XferGetCurrFileSize(channel);
  s.bytes = XferGetCurrBytes(channel);
  s.file = currentFileName(channel);
  s.settled = s.file == before;
  return s;
}

// A text as a JSON string: its characters in UTF-8, whatever the file
// names hold, so that every line is valid JSON; bytes that are no character
// become U+FFFD (jsonName keeps them).
std::string jsonString(const std::string& text) {
  bool exact = true;
  std::string out = "\"";
  for (char byte : textAsUtf8(text, exact)) {
    // Unsigned, because a plain char may be signed: the bytes of a UTF-8 character would then be
    // negative, pass the test below 0x20 and be escaped as controls.
    unsigned char c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += byte;
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += byte;
    }
  }
  return out + "\"";
}

// "key":"name", and beside it "key_bytes":"hex of the name's bytes" when the
// name is not all characters.
std::string jsonName(const char* key, const std::string& name) {
  std::string field = std::string("\"") + key + "\":" + jsonString(name);
  bool exact = true;
  textAsUtf8(name, exact);
  if (exact) return field;
  // The whole name goes into the hex, not just the bad bytes: 'a' followed by 0xff gives 61ff.
  std::string hex;
  for (unsigned char c : name) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return field + ",\"" + key + "_bytes\":\"" + hex + "\"";
}

std::string formatBytes(double bytes) {
  char text[32];
  // Each unit is kept up to ten times the next one, for more digits: 10239 prints as "10239 B",
  // 10240 as "10.0 KiB".
  if (bytes < 10 * 1024.0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < 10 * 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  }
  return text;
}

std::string formatSeconds(double seconds) {
  char text[32];
  // Rounded before the units are chosen, so 59.6 gives "1m00s" and not "60s". Minutes run on past
  // the hour: 3700 gives "61m40s".
  long s = std::lround(seconds);
  if (s < 60) {
    std::snprintf(text, sizeof text, "%lds", s);
  } else {
    std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
  }
  return text;
}

// fileStarted_ copies started_, so started_ must stay declared before it in the class.
ProgressView::ProgressView(OutputMode mode, std::string label)
    : mode_(mode), out_(stdout), label_(std::move(label)), started_(nowSeconds()), fileStarted_(started_) {}

// Starts from quiet and raises the mode only for a reason: JSON wins even over quiet, and a
// progress line needs out_ itself to be a terminal.
ProgressView::ProgressView(const OutputChoice& choice, std::string label)
    : ProgressView(OutputMode::quiet, std::move(label)) {
  // With the line on stdout, stderr carries all there is to see.
  out_ = choice.stdio ? stderr : stdout;
  verbose_ = choice.verbose && !choice.quiet;
  quiet_ = choice.quiet;
  if (choice.json) {
    mode_ = OutputMode::json;
  } else if (!choice.quiet && isTerminal(out_)) {
    mode_ = OutputMode::terminal;
  }
}

bool ProgressView::verboseLines() const {
  // Never into the JSON stream, and never twice on a terminal.
  return verbose_ && mode_ != OutputMode::terminal && !(mode_ == OutputMode::json && out_ == stderr);
}

void ProgressView::breakLine() {
  // Only render's terminal branch sets lineOpen_, so in the other modes this does nothing.
  if (lineOpen_) {
    eraseLine(out_);
    std::fflush(out_);
    lineOpen_ = false;
  }
}

void ProgressView::feedback(const std::string& text) {
  if (text.empty()) return;
  if (verboseLines()) std::fprintf(stderr, "%s: %s\n", label_.c_str(), text.c_str());
  switch (mode_) {
    case OutputMode::quiet: return;
    case OutputMode::json:
      std::fprintf(out_, "{\"event\":\"feedback\",\"label\":%s,\"text\":%s}\n", jsonString(label_).c_str(),
                   jsonString(text).c_str());
      break;
    case OutputMode::terminal:
      breakLine();
      std::fprintf(out_, "%s: %s\n", label_.c_str(), text.c_str());
      lastRender_ = -1;  // redraw the progress line at once
      break;
  }
  std::fflush(out_);
}

void ProgressView::file(const FileReport& r) {
  std::string line = r.file + ": " + r.outcome;
  if (!r.savedAs.empty() && r.savedAs != r.file) line += ", kept as " + r.savedAs;
  if (r.bytes >= 0) line += " (" + std::to_string(r.bytes) + " bytes)";
  if (!r.seen) line += ", too quick to show in progress";
  if (verboseLines()) std::fprintf(stderr, "%s: %s\n", label_.c_str(), line.c_str());
  switch (mode_) {
    case OutputMode::quiet: return;
    case OutputMode::json:
      // outcome goes in unescaped and must hold no quotes or backslashes. The temporary strings
      // behind the c_str() calls live until the fprintf statement ends. Negative counts mean
      // unknown and become null.
      std::fprintf(out_,
                   "{\"event\":\"file\",\"label\":%s,\"index\":%d,%s,\"outcome\":\"%s\",\"bytes\":%s,"
                   "\"size\":%s,\"seen\":%s,%s}\n",
                   jsonString(label_).c_str(), r.index, jsonName("file", r.file).c_str(), r.outcome,
                   r.bytes >= 0 ? std::to_string(r.bytes).c_str() : "null",
                   r.size >= 0 ? std::to_string(r.size).c_str() : "null", r.seen ? "true" : "false",
                   r.savedAs.empty() ? "\"saved_as\":null" : jsonName("saved_as", r.savedAs).c_str());
      break;
    case OutputMode::terminal:
      // Without verbose the progress line is left standing.
      if (!verbose_) return;
      breakLine();
      std::fprintf(out_, "%s: %s\n", label_.c_str(), line.c_str());
      lastRender_ = -1;
      break;
  }
  std::fflush(out_);
}

void ProgressView::note(const std::string& text) {
  if (quiet_) return;
  // With stderr sent to a file, the note does not touch the screen and the progress line on stdout
  // can stay.
  if (out_ == stderr || isTerminal(stderr)) breakLine();
  std::fprintf(stderr, "quillon: %s\n", text.c_str());
  std::fflush(stderr);
  lastRender_ = -1;
}

void ProgressView::update(const Snapshot& s) {
  double now = nowSeconds();
  // A falling count also means a fresh start, as when the next file has the same name. Bytes
  // already there are left out of the rate: first seen at 4000 and at 6000 two seconds later, a
  // file runs at 1000 bytes a second.
  if (s.file != lastFile_ || s.bytes < lastBytes_) {
    fileStarted_ = now;
    fileStartBytes_ = s.bytes < 0 ? 0 : s.bytes;
  }
  // Both comparisons must come before the last values are overwritten below.
  bool changed = s.status != lastStatus_ || s.file != lastFile_;
  bool moved = s.bytes != lastBytes_;
  lastStatus_ = s.status;
  lastFile_ = s.file;
  lastBytes_ = s.bytes;
  if (mode_ == OutputMode::quiet) return;
  bool due = now - lastRender_ >= kRenderInterval;
  // A JSON event is a change; the terminal line also shows the clock.
  if (!changed && !(due && (moved || mode_ == OutputMode::terminal))) return;
  lastRender_ = now;
  render(s, now);
}

void ProgressView::render(const Snapshot& s, double now) {
  double fileSeconds = now - fileStarted_;
  // A file that has just begun has zero elapsed time, so no rate is worked out until 0.05 s have
  // passed.
  double rate = fileSeconds > 0.05 ? static_cast<double>(s.bytes - fileStartBytes_) / fileSeconds : 0.0;
  double percent = s.size > 0 ? 100.0 * static_cast<double>(s.bytes) / static_cast<double>(s.size) : 0.0;
  // Time left needs a rate, a known size and a count within it: 6000 of 10000 bytes at 1000 a
  // second leaves 4 s. Otherwise JSON gets null and the terminal "?".
  bool knowLeft = rate > 0 && s.size > 0 && s.bytes <= s.size;
  double left = knowLeft ? static_cast<double>(s.size - s.bytes) / rate : 0.0;
  if (mode_ == OutputMode::json) {
    std::fprintf(out_,
        "{\"event\":\"progress\",\"label\":%s,\"status\":%d,%s,\"bytes\":%lld,\"size\":%lld,"
        "\"percent\":%.1f,\"rate\":%.0f,\"left\":%s,\"elapsed\":%.3f}\n",
        jsonString(label_).c_str(), s.status, jsonName("file", s.file).c_str(), s.bytes, s.size, percent, rate,
        knowLeft ? std::to_string(std::lround(left)).c_str() : "null", now - started_);
  } else {
    std::string line = label_ + ": ";
    if (s.status == kStatusStarted || s.file.empty()) {
      line += "waiting for the peer (" + formatSeconds(now - started_) + ")";
    } else {
      char text[200];
      if (s.size > 0) {
        std::snprintf(text, sizeof text, "%s  %lld of %lld bytes  %5.1f%%  %s/s  %s left", s.file.c_str(),
                      s.bytes, s.size, percent, formatBytes(rate).c_str(),
                      knowLeft ? formatSeconds(left).c_str() : "?");
      } else {  // the protocol does not tell the size
        std::snprintf(text, sizeof text, "%s  %lld bytes  %s/s", s.file.c_str(), s.bytes, formatBytes(rate).c_str());
      }
      line += text;
    }
    eraseLine(out_);
    std::fputs(line.c_str(), out_);
    // The line has no newline, so whoever prints next on this terminal must call breakLine first,
    // and only the flush below makes it appear now.
    lineOpen_ = true;
  }
  std::fflush(out_);
}

// result enters the JSON unescaped, so it must be a plain word; message may hold any text. The
// terminal line leaves message out.
void ProgressView::end(int status, const char* result, const std::string& message) {
  double elapsed = nowSeconds() - started_;
  switch (mode_) {
    case OutputMode::quiet: return;
    case OutputMode::json:
      std::fprintf(out_, "{\"event\":\"end\",\"label\":%s,\"status\":%d,\"result\":\"%s\",\"message\":%s,"
                  "\"elapsed\":%.3f}\n",
                  jsonString(label_).c_str(), status, result, jsonString(message).c_str(), elapsed);
      break;
    case OutputMode::terminal:
      breakLine();
      std::fprintf(out_, "%s: %s after %s\n", label_.c_str(), result, formatSeconds(elapsed).c_str());
      break;
  }
  std::fflush(out_);
}

}  // namespace quillon::cli
