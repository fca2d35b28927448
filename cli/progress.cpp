#include "progress.h"

#include <unistd.h>

#include <cmath>

#include "QuillonWin32.h"
#include "common.h"

namespace quillon::cli {
namespace {

constexpr double kRenderInterval = 0.25;

}  // namespace

OutputMode chooseOutputMode(bool json) {
  if (json) return OutputMode::json;
  return isatty(STDOUT_FILENO) ? OutputMode::terminal : OutputMode::quiet;
}

Snapshot takeSnapshot(int channel) {
  Snapshot s;
  s.status = GetXferStatus(channel);
  s.file = currentFileName(channel);
  s.bytes = XferGetCurrBytes(channel);
  s.size = XferGetCurrFileSize(channel);
  return s;
}

// Texts are 8-bit; bytes outside ASCII are written as \u00XX so that every
// line is valid JSON whatever the file names hold.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string formatBytes(double bytes) {
  char text[32];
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
  long s = std::lround(seconds);
  if (s < 60) {
    std::snprintf(text, sizeof text, "%lds", s);
  } else {
    std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
  }
  return text;
}

ProgressView::ProgressView(OutputMode mode, std::string label)
    : mode_(mode), label_(std::move(label)), started_(nowSeconds()), fileStarted_(started_) {}

void ProgressView::breakLine() {
  if (lineOpen_) {
    std::fputs("\r\033[K", stdout);
    lineOpen_ = false;
  }
}

void ProgressView::feedback(const std::string& text) {
  if (text.empty()) return;
  switch (mode_) {
    case OutputMode::quiet: return;
    case OutputMode::json:
      std::printf("{\"event\":\"feedback\",\"label\":%s,\"text\":%s}\n", jsonString(label_).c_str(),
                  jsonString(text).c_str());
      break;
    case OutputMode::terminal:
      breakLine();
      std::printf("%s: %s\n", label_.c_str(), text.c_str());
      lastRender_ = -1;  // redraw the progress line at once
      break;
  }
  std::fflush(stdout);
}

void ProgressView::update(const Snapshot& s) {
  double now = nowSeconds();
  if (s.file != lastFile_ || s.bytes < lastBytes_) {
    fileStarted_ = now;
    fileStartBytes_ = s.bytes < 0 ? 0 : s.bytes;
  }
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
  double rate = fileSeconds > 0.05 ? static_cast<double>(s.bytes - fileStartBytes_) / fileSeconds : 0.0;
  double percent = s.size > 0 ? 100.0 * static_cast<double>(s.bytes) / static_cast<double>(s.size) : 0.0;
  bool knowLeft = rate > 0 && s.size > 0 && s.bytes <= s.size;
  double left = knowLeft ? static_cast<double>(s.size - s.bytes) / rate : 0.0;
  if (mode_ == OutputMode::json) {
    std::printf(
        "{\"event\":\"progress\",\"label\":%s,\"status\":%d,\"file\":%s,\"bytes\":%lld,\"size\":%lld,"
        "\"percent\":%.1f,\"rate\":%.0f,\"left\":%s,\"elapsed\":%.3f}\n",
        jsonString(label_).c_str(), s.status, jsonString(s.file).c_str(), s.bytes, s.size, percent, rate,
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
    std::printf("\r\033[K%s", line.c_str());
    lineOpen_ = true;
  }
  std::fflush(stdout);
}

void ProgressView::end(int status, const char* result, const std::string& message) {
  double elapsed = nowSeconds() - started_;
  switch (mode_) {
    case OutputMode::quiet: return;
    case OutputMode::json:
      std::printf("{\"event\":\"end\",\"label\":%s,\"status\":%d,\"result\":\"%s\",\"message\":%s,"
                  "\"elapsed\":%.3f}\n",
                  jsonString(label_).c_str(), status, result, jsonString(message).c_str(), elapsed);
      break;
    case OutputMode::terminal:
      breakLine();
      std::printf("%s: %s after %s\n", label_.c_str(), result, formatSeconds(elapsed).c_str());
      break;
  }
  std::fflush(stdout);
}

}  // namespace quillon::cli
