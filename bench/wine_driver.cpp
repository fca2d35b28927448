// The Windows side of the Wine benchmark (sidebyside.py --wine), run under
// Wine with its COM ports mapped to the line simulator's ends:
//   quillon_wine_bench send PROTOCOL PORT BAUD FILE
//   quillon_wine_bench receive PROTOCOL PORT BAUD FOLDER [NAME]
//   quillon_wine_bench idle PROTOCOL PORT BAUD FOLDER SECONDS
//   quillon_wine_bench null PORT BAUD
//   quillon_wine_bench echo PORT BAUD OUT:BACK:ROUNDS...
// send and receive drive QuillonWin32.dll as an application does: loaded at
// run time, one channel, the transfer looked at a few times a second; exit
// status 0 when it ends with status 6. idle starts a receiver on a silent
// line and stops it after SECONDS; null opens and closes the port only (the
// start-up cost the harness takes off). echo is the baseline, no library at
// all: a plain overlapped Win32 program that, ROUNDS times for each pair,
// reads OUT bytes and answers BACK bytes, as fast as Win32 can.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library.h"

namespace {

using wine_tests::Api;

constexpr int kChannel = 0;
// How often the transfer is looked at; each look is a few calls that do not
// wait, as an application's timer would make them.
constexpr DWORD kLookMs = 200;

int usage() {
  std::fprintf(stderr, "usage: see the top of wine_driver.cpp\n");
  return 2;
}

std::string feedback(const Api& api) {
  char text[300] = {};
  int length = 0;
  api.GetFeedback(kChannel, text, &length);
  return text;
}

bool openPort(const Api& api, const char* port, unsigned baud) {
  api.SetPortParam(kChannel, port, baud, 8, 0, 0, 0, 0, 0);
  if (api.OpenPort(kChannel) == 1) return true;
  std::fprintf(stderr, "OpenPort %s: %s\n", port, feedback(api).c_str());
  return false;
}

// Waits until the transfer has ended; the exit status.
int follow(const Api& api) {
  for (;;) {
    int status = api.GetXferStatus(kChannel);
    if (status == 6) return 0;
    if (status == 1) {
      std::fprintf(stderr, "the transfer failed: %s\n", feedback(api).c_str());
      return 1;
    }
    Sleep(kLookMs);
  }
}

int transfer(const Api& api, bool sending, int protocol, const char* port, unsigned baud, const char* path,
             const char* name) {
  if (!openPort(api, port, baud)) return 1;
  api.XferSetParam(kChannel, sending ? 1 : 2, static_cast<unsigned char>(protocol));
  bool ok;
  if (sending) {
    std::string folder = path;
    std::string file = folder;
    size_t slash = folder.find_last_of('\\');
    if (slash != std::string::npos) {
      file = folder.substr(slash + 1);
      folder.resize(slash);
    }
    ok = api.XferSetWorkDir(kChannel, folder.c_str()) == 1 && api.XferClearAllFiles(kChannel) == 1 &&
         api.XferAddFile(kChannel, file.c_str()) == 1;
  } else {
    ok = api.XferSetWorkDir(kChannel, path) == 1 && (name == nullptr || api.XferSetDstFile(kChannel, name) == 1);
  }
  if (!ok || api.XferStart(kChannel) != 1) {
    std::fprintf(stderr, "XferStart: %s\n", feedback(api).c_str());
    return 1;
  }
  int status = follow(api);
  api.ClosePort(kChannel);
  return status;
}

int idle(const Api& api, int protocol, const char* port, unsigned baud, const char* folder, DWORD seconds) {
  if (!openPort(api, port, baud)) return 1;
  api.XferSetParam(kChannel, 2, static_cast<unsigned char>(protocol));
  if (api.XferSetWorkDir(kChannel, folder) != 1 || (protocol <= 2 && api.XferSetDstFile(kChannel, "idle.bin") != 1) ||
      api.XferStart(kChannel) != 1) {
    std::fprintf(stderr, "XferStart: %s\n", feedback(api).c_str());
    return 1;
  }
  // Looked at as a transfer would be, so that the figure is what an
  // application waiting for a sender pays. The harness counts the CPU time
  // between the two words on stdout.
  Sleep(500);
  std::printf("waiting\n");
  std::fflush(stdout);
  ULONGLONG end = GetTickCount64() + seconds * 1000ull;
  while (GetTickCount64() < end) {
    api.GetXferStatus(kChannel);
    api.XferGetCurrBytes(kChannel);
    Sleep(kLookMs);
  }
  std::printf("done\n");
  std::fflush(stdout);
  api.XferStop(kChannel);
  api.ClosePort(kChannel);
  return 0;
}

// ---------------------------------------------------------------- echo

struct EchoPort {
  HANDLE handle;
  HANDLE readEvent;
  HANDLE writeEvent;

  bool finish(HANDLE event, OVERLAPPED& ov, DWORD& n) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    WaitForSingleObject(event, INFINITE);
    return GetOverlappedResult(handle, &ov, &n, FALSE) != 0;
  }

  // Reads exactly n bytes: one read that ends when all are there (the
  // read's total time-out is off).
  bool read(unsigned char* buffer, DWORD n) {
    DWORD done = 0;
    while (done < n) {
      OVERLAPPED ov{};
      ov.hEvent = readEvent;
      DWORD got = 0;
      if (!ReadFile(handle, buffer + done, n - done, &got, &ov) && !finish(readEvent, ov, got)) return false;
      done += got;
    }
    return true;
  }

  bool write(const unsigned char* data, DWORD n) {
    OVERLAPPED ov{};
    ov.hEvent = writeEvent;
    DWORD put = 0;
    if (!WriteFile(handle, data, n, &put, &ov) && !finish(writeEvent, ov, put)) return false;
    return put == n;
  }
};

int echo(const char* port, unsigned baud, int argc, char** argv) {
  std::string path = std::string("\\\\.\\") + port;
  EchoPort p{CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr),
             CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  if (p.handle == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s: %lu\n", port, GetLastError());
    return 1;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(p.handle, &dcb);
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = 1;
  SetCommState(p.handle, &dcb);
  COMMTIMEOUTS t{0, 0, 0, 0, 0};
  SetCommTimeouts(p.handle, &t);
  static unsigned char buffer[65536];
  std::memset(buffer, 0, sizeof buffer);
  for (int i = 0; i < argc; ++i) {
    unsigned out = 0;
    unsigned back = 0;
    unsigned rounds = 0;
    if (std::sscanf(argv[i], "%u:%u:%u", &out, &back, &rounds) != 3 || out > sizeof buffer || back > sizeof buffer) {
      return usage();
    }
    for (unsigned r = 0; r < rounds; ++r) {
      if (!p.read(buffer, out) || !p.write(buffer, back)) {
        std::fprintf(stderr, "the echo broke off: %lu\n", GetLastError());
        return 1;
      }
    }
  }
  // The last answer leaves before the port closes.
  FlushFileBuffers(p.handle);
  CloseHandle(p.handle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  if (mode == "echo") return echo(argv[2], static_cast<unsigned>(std::atoi(argv[3])), argc - 4, argv + 4);
  HMODULE module = LoadLibraryA("QuillonWin32.dll");
  if (module == nullptr) {
    std::fprintf(stderr, "LoadLibrary: %lu\n", GetLastError());
    return 1;
  }
  Api api = wine_tests::loadApi(module);
  int status;
  if (mode == "null" && argc == 4) {
    status = openPort(api, argv[2], static_cast<unsigned>(std::atoi(argv[3]))) ? 0 : 1;
    api.ClosePort(kChannel);
  } else if ((mode == "send" && argc == 6) || (mode == "receive" && (argc == 6 || argc == 7))) {
    status = transfer(api, mode == "send", std::atoi(argv[2]), argv[3], static_cast<unsigned>(std::atoi(argv[4])),
                      argv[5], argc == 7 ? argv[6] : nullptr);
  } else if (mode == "idle" && argc == 7) {
    status = idle(api, std::atoi(argv[2]), argv[3], static_cast<unsigned>(std::atoi(argv[4])), argv[5],
                  static_cast<DWORD>(std::atoi(argv[6])));
  } else {
    status = usage();
  }
  FreeLibrary(module);
  return status;
}
