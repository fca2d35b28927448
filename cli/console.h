// What the tool needs from the system around it: its arguments, the stop
// requests of the user (signals, the console's control events), the clock,
// and the terminal or console it runs in. cli/posix/console.cpp and
// cli/win32/console.cpp implement it; nothing else in cli/ asks the system
// for these.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace quillon::cli {

// The command line as the library takes texts. On Windows the arguments are
// read in UTF-16 and written in the ANSI code page, the one the library's
// file and port calls use; false with the reason when an argument has a
// character that code page cannot hold (rather than a look-alike that could
// name another file). Elsewhere argv as it is.
bool commandLine(int argc, char** argv, std::vector<std::string>& args, std::string& error);

// A text of the library's (a file name, a message: 8-bit, on Windows in the
// ANSI code page) in UTF-8, for --json. exact is false when some of its
// bytes stand for no character: each such byte is U+FFFD in the result.
std::string textAsUtf8(const std::string& text, bool& exact);

// Sets the console up for the run (Windows: the ANSI code page for its input
// and output, so that file names show as the library has them, and escape
// sequences for the progress line); put back when the process exits.
void prepareConsole();

// A transfer over the tool's own standard input and output (--stdio); false
// with the reason where the library cannot take them as its line.
bool prepareStandardStreamsLine(std::string& why);

// The stop requests: Ctrl-C, SIGTERM and SIGHUP on POSIX systems; Ctrl-C,
// Ctrl-Break, the console's closing, log-off and shut-down on Windows. The
// handler only notes the request (and wakes sleepMs); the command loops act
// on it.
void installInterruptHandler();
bool interrupted();
int interruptExitStatus();    // 128 + the signal's number (130 for Ctrl-C)
std::string interruptName();  // "Ctrl-C", "SIGTERM", "the console's closing"...

// Sleeps ms milliseconds; a stop request ends it early. On Windows it also
// handles the thread's window messages meanwhile, through which telephony
// events reach the library.
void sleepMs(int ms);
double nowSeconds();

// Whether stream is a terminal (a console on Windows), where a progress
// line is drawn.
bool isTerminal(std::FILE* stream);
bool stdinIsTerminal();
// Takes the progress line off the screen, leaving the cursor at its start.
void eraseLine(std::FILE* stream);

// The standard input of quillon term: a terminal (console) in raw mode for
// the life of the object, or whatever else stdin is.
class TerminalInput {
 public:
  TerminalInput();
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // A terminal in raw mode: keys reach the line as typed (Ctrl-C too).
  bool raw() const;
  // Waits up to waitMs for input; the bytes read (0 when none came), or -1
  // once the input has ended.
  int read(unsigned char* buffer, std::size_t capacity, int waitMs);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes the bytes to standard output unbuffered; false when it fails.
bool writeOutput(const unsigned char* data, std::size_t count);

}  // namespace quillon::cli
