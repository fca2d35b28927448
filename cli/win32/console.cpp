// The tool's system seam on Windows: the UTF-16 command line, the console's
// control events, the performance counter, and the console itself.
#include "console.h"

#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <cstdlib>
#include <cstring>

#include "common.h"
#include "text.h"

namespace quillon::cli {
namespace {

// The control event that asked the tool to stop; -1 while none did.
volatile LONG stopRequest = -1;

// Set (once) by a stop request: it ends the sleep or the input wait going
// on, as a signal ends a sleep on POSIX systems.
HANDLE wake() {
  static HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onControl(DWORD type) {
  InterlockedCompareExchange(&stopRequest, static_cast<LONG>(type), -1);
  SetEvent(wake());
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process once this returns (or after its grace
    // time, some seconds): stay until the command loop has stopped the
    // transfer, told the far end and exited, which ends this thread.
    Sleep(INFINITE);
  }
  return TRUE;
}

// Handles the thread's window messages: the library's telephony events
// arrive through them on the thread that called InitTAPI.
void handleMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

// Waits for one object (or none) up to ms, handling window messages, until
// it or a stop request is signalled; true when the object was.
bool waitFor(HANDLE object, int ms) {
  double end = nowSeconds() + ms / 1000.0;
  HANDLE handles[2] = {wake(), object};
  DWORD count = object != nullptr ? 2 : 1;
  for (;;) {
    double left = (end - nowSeconds()) * 1000.0;
    DWORD r = MsgWaitForMultipleObjects(count, handles, FALSE, left > 0 ? static_cast<DWORD>(left + 0.5) : 0,
                                        QS_ALLINPUT);
    if (r == WAIT_OBJECT_0 + count) {
      handleMessages();
      if (left > 0) continue;
    }
    return r == WAIT_OBJECT_0 + 1 && object != nullptr;
  }
}

HANDLE handleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

bool consoleMode(HANDLE h, DWORD& mode) { return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0; }

// What prepareConsole changed, put back at exit.
struct SavedConsole {
  UINT inputCp = 0;
  UINT outputCp = 0;
  HANDLE out[2] = {};
  DWORD outMode[2] = {};
  bool escapes[2] = {};  // the console takes escape sequences on stdout, stderr
} saved;

void restoreConsole() {
  for (int i = 0; i < 2; ++i) {
    if (saved.out[i] != nullptr) SetConsoleMode(saved.out[i], saved.outMode[i]);
  }
  if (saved.outputCp != 0) SetConsoleOutputCP(saved.outputCp);
  if (saved.inputCp != 0) SetConsoleCP(saved.inputCp);
}

}  // namespace

bool commandLine(int argc, char** argv, std::vector<std::string>& args, std::string& error) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    args.assign(argv, argv + argc);
    return true;
  }
  args.assign(argv, argv + (argc > 0 ? 1 : 0));
  for (int i = 1; i < count; ++i) {
    std::string text;
    if (!toAnsi(wide[i], text)) {
      error = "argument " + std::to_string(i) + " (\"" + text + "\") has characters that the ANSI code page (" +
              std::to_string(GetACP()) +
              "), in which the library takes names, cannot hold; rename the file or give its short name";
      LocalFree(wide);
      return false;
    }
    args.push_back(std::move(text));
  }
  LocalFree(wide);
  return true;
}

void prepareConsole() {
  std::FILE* streams[2] = {stdout, stderr};
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    HANDLE h = handleOf(streams[i]);
    DWORD mode = 0;
    if (!consoleMode(h, mode)) continue;
    any = true;
    saved.out[i] = h;
    saved.outMode[i] = mode;
    saved.escapes[i] = SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  DWORD inMode = 0;
  if (consoleMode(GetStdHandle(STD_INPUT_HANDLE), inMode)) any = true;
  if (!any) return;
  // The library's names are in the ANSI code page; so is what the console
  // shows and what is typed into it while the tool runs.
  UINT ansi = GetACP();
  UINT output = GetConsoleOutputCP();
  UINT input = GetConsoleCP();
  if (output != 0 && output != ansi && SetConsoleOutputCP(ansi)) saved.outputCp = output;
  if (input != 0 && input != ansi && SetConsoleCP(ansi)) saved.inputCp = input;
  std::atexit(restoreConsole);
}

bool prepareStandardStreamsLine(std::string& why) {
  why = "--stdio (standard input and output as the line, for a terminal program's transfer helper) is for POSIX "
        "systems; on Windows give the port, --port COM1";
  return false;
}

void installInterruptHandler() {
  wake();
  SetConsoleCtrlHandler(onControl, TRUE);
}

bool interrupted() { return stopRequest >= 0; }

int interruptExitStatus() {
  switch (stopRequest) {
    case CTRL_CLOSE_EVENT: return 129;  // the console hung up, as SIGHUP
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return 143;  // the system ends the session, as SIGTERM
    default: return kExitInterrupted;
  }
}

std::string interruptName() {
  switch (stopRequest) {
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "the console closing";
    case CTRL_LOGOFF_EVENT: return "the log-off";
    case CTRL_SHUTDOWN_EVENT: return "the shut-down";
    default: return "Ctrl-C";
  }
}

void sleepMs(int ms) { waitFor(nullptr, ms); }

double nowSeconds() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

bool isTerminal(std::FILE* stream) {
  DWORD mode = 0;
  return consoleMode(handleOf(stream), mode);
}

bool stdinIsTerminal() {
  DWORD mode = 0;
  return consoleMode(GetStdHandle(STD_INPUT_HANDLE), mode);
}

void eraseLine(std::FILE* stream) {
  HANDLE h = handleOf(stream);
  for (int i = 0; i < 2; ++i) {
    if (saved.out[i] == h && saved.escapes[i]) {
      std::fputs("\r\033[K", stream);
      return;
    }
  }
  // A console without escape sequences: blanks over the line.
  CONSOLE_SCREEN_BUFFER_INFO info;
  int width = GetConsoleScreenBufferInfo(h, &info) ? info.dwSize.X - 1 : 79;
  std::fprintf(stream, "\r%*s\r", width > 0 ? width : 0, "");
}

// The reader thread takes what stdin gives, a chunk at a time, and waits
// until the tool has taken it: a console, a pipe or a file alike, and a
// pipe's end is seen when it comes. It shares this block with the
// TerminalInput; the last one to let go frees it (a reader still blocked in
// its read when the tool ends goes with the process).
struct TerminalInput::State {
  LONG users = 2;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // a chunk or the end waits
  HANDLE taken = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE thread = nullptr;
  volatile LONG quit = 0;
  unsigned char chunk[4096];
  DWORD length = 0;
  DWORD used = 0;
  bool ended = false;
  DWORD savedMode = 0;
  bool raw = false;

  static void release(State* s) {
    if (InterlockedDecrement(&s->users) != 0) return;
    CloseHandle(s->ready);
    CloseHandle(s->taken);
    delete s;
  }

  static DWORD WINAPI reader(void* argument) {
    auto* s = static_cast<State*>(argument);
    for (;;) {
      DWORD n = 0;
      BOOL ok = ReadFile(s->in, s->chunk, sizeof s->chunk, &n, nullptr);
      s->length = ok ? n : 0;
      s->used = 0;
      s->ended = !ok || n == 0;
      SetEvent(s->ready);
      if (s->ended) break;
      WaitForSingleObject(s->taken, INFINITE);
      if (s->quit) break;
    }
    release(s);
    return 0;
  }
};

TerminalInput::TerminalInput() {
  auto* s = new State;
  DWORD mode = 0;
  if (consoleMode(s->in, mode)) {
    // Raw: keys as typed, Ctrl-C and Ctrl-] among them; arrows as escape
    // sequences where the console makes them.
    DWORD raw = mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    if (SetConsoleMode(s->in, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) || SetConsoleMode(s->in, raw)) {
      s->savedMode = mode;
      s->raw = true;
    }
  }
  s->thread = CreateThread(nullptr, 0, State::reader, s, 0, nullptr);
  if (s->thread == nullptr) {
    s->ended = true;
    SetEvent(s->ready);
    InterlockedDecrement(&s->users);
  }
  state_.reset(s);
}

TerminalInput::~TerminalInput() {
  State* s = state_.release();
  if (s->raw) SetConsoleMode(s->in, s->savedMode);
  if (s->thread != nullptr) {
    s->quit = 1;
    SetEvent(s->taken);
    CancelSynchronousIo(s->thread);
    CloseHandle(s->thread);
  }
  State::release(s);
}

bool TerminalInput::raw() const { return state_->raw; }

int TerminalInput::read(unsigned char* buffer, std::size_t capacity, int waitMs) {
  State& s = *state_;
  if (!waitFor(s.ready, waitMs) && WaitForSingleObject(s.ready, 0) != WAIT_OBJECT_0) return 0;
  if (s.ended && s.used >= s.length) return -1;
  DWORD n = s.length - s.used;
  if (n > capacity) n = static_cast<DWORD>(capacity);
  std::memcpy(buffer, s.chunk + s.used, n);
  s.used += n;
  if (s.used >= s.length && !s.ended) {
    ResetEvent(s.ready);
    SetEvent(s.taken);
  }
  return static_cast<int>(n);
}

bool writeOutput(const unsigned char* data, std::size_t count) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (count > 0) {
    DWORD written = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(count), &written, nullptr) || written == 0) return false;
    data += written;
    count -= written;
  }
  return true;
}

}  // namespace quillon::cli
