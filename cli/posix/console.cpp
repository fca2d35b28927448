// The tool's system seam on POSIX systems: signals, the monotonic clock and
// the terminal.
#include "console.h"

#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include "common.h"

namespace quillon::cli {
namespace {

// The first signal caught, or 0. A handler may only touch an object such as volatile sig_atomic_t,
// so the rest of the tool polls it through interrupted.
volatile std::sig_atomic_t interruptSignal = 0;

extern "C" void onInterrupt(int number) {
  // Later signals do not overwrite the first, so the exit status and the name shown agree.
  if (interruptSignal == 0) interruptSignal = number;
}

}  // namespace

namespace {

// The length of the UTF-8 sequence at text[i] (1 to 4), or 0 when it is
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8Sequence(const std::string& text, std::size_t i) {
  // Reads past the end give 0, which is no continuation byte, so a sequence cut short by the end
  // of the text counts as invalid.
  auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  auto follows = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  unsigned c = byte(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return follows(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // E0 needs A0 or above next, or the form is overlong; ED needs 9F or below, or it encodes a
    // surrogate.
    unsigned low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    return byte(1) >= low && byte(1) <= high && follows(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
    unsigned low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    return byte(1) >= low && byte(1) <= high && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string textAsUtf8(const std::string& text, bool& exact) {
  // Names on POSIX systems are bytes; most are UTF-8.
  exact = true;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8Sequence(text, i);
    if (n == 0) {
      exact = false;
      // U+FFFD stands in for one bad byte, and the scan resumes at the next. The bytes 61 FF 62
      // become a, U+FFFD, b, with exact false.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

bool commandLine(int argc, char** argv, std::vector<std::string>& args, std::string&) {
  args.assign(argv, argv + argc);
  return true;
}

void prepareConsole() {}

bool prepareStandardStreamsLine(std::string&) {
  // A helper's reader may go away; that ends the transfer, not the tool.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}

bool interrupted() { return interruptSignal != 0; }

// Follows the shell's convention: SIGINT, number 2, gives 130.
int interruptExitStatus() { return interruptSignal != 0 ? 128 + interruptSignal : kExitInterrupted; }

std::string interruptName() {
  switch (interruptSignal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "Ctrl-C";
  }
}

void sleepMs(int ms) {
  // A signal ends the sleep (nanosleep is not restarted).
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

double nowSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

bool stdinIsTerminal() { return isatty(STDIN_FILENO) != 0; }

void eraseLine(std::FILE* stream) { std::fputs("\r\033[K", stream); }

// Keeps the settings to restore; active is true only once raw mode has really been set, so the
// destructor leaves an untouched terminal alone.
struct TerminalInput::State {
  termios saved{};
  bool active = false;
};

TerminalInput::TerminalInput() : state_(std::make_unique<State>()) {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &state_->saved) != 0) return;
  termios raw = state_->saved;
  // Raw mode also turns off signal keys, so Ctrl-C arrives as a byte to be read and raises no
  // SIGINT.
  cfmakeraw(&raw);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) state_->active = true;
}

TerminalInput::~TerminalInput() {
  if (state_->active) tcsetattr(STDIN_FILENO, TCSANOW, &state_->saved);
}

bool TerminalInput::raw() const { return state_->active; }

// Returns the bytes read, 0 when nothing came within waitMs, or -1 at end of input or on a read
// error. A signal during poll also gives 0, so the caller gets a chance to check interrupted.
int TerminalInput::read(unsigned char* buffer, std::size_t capacity, int waitMs) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return 0;
  ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
  return n <= 0 ? -1 : static_cast<int>(n);
}

// A pipe or terminal may accept only part of the data, so the loop goes on from where the last
// write stopped.
bool writeOutput(const unsigned char* data, std::size_t count) {
  while (count > 0) {
    ssize_t w = write(STDOUT_FILENO, data, count);
    if (w < 0) return false;
    data += w;
    count -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace quillon::cli
