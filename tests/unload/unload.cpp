// libQuillonWin32.so loaded and unloaded at run time (dlopen, dlclose), as
// a program that loads it on demand would: unloaded with a port left open
// (the port is closed: its far end sees the line hang up), in the middle of
// a transfer (the transfer goes on to its end, and only then is the code
// unmapped), fifty times with a transfer each (nothing grows), and after a
// telephony session that found no modem or was never ended (its thread
// stops). Each case runs in a child process of its own, which starts without
// the library and must end as it began: no thread or descriptor left.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "QuillonWin32.h"
#include "quillon_test/child_case.hpp"
#include "quillon_test/files.hpp"
#include "quillon_test/line_sim.hpp"
#include "quillon_test/lrzsz.hpp"
#include "quillon_test/peer_process.hpp"
#include "quillon_test/temp_dir.hpp"
#include "support/pty_pair.h"
#include "tests/interop/stop_watch.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using stress::Clock;
using stress::openDescriptors;
using stress::settledThreadCount;
using stress::threadCount;

// The exports a case uses, looked up in the loaded library.
struct Api {
  decltype(&::SetPortParam) SetPortParam;
  decltype(&::OpenPort) OpenPort;
  decltype(&::ClosePort) ClosePort;
  decltype(&::SendData) SendData;
  decltype(&::GetFeedback) GetFeedback;
  decltype(&::XferSetParam) XferSetParam;
  decltype(&::XferSetWorkDir) XferSetWorkDir;
  decltype(&::XferAddFile) XferAddFile;
  decltype(&::XferStart) XferStart;
  decltype(&::GetXferStatus) GetXferStatus;
  decltype(&::XferGetCurrBytes) XferGetCurrBytes;
  decltype(&::InitTAPI) InitTAPI;
  decltype(&::CloseTAPI) CloseTAPI;

  std::string feedback(int channel) const {
    char text[300];
    int length = 0;
    GetFeedback(channel, text, &length);
    return std::string(text, static_cast<std::size_t>(length));
  }
};

template <typename F>
void find(void* module, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(module, name));
  if (f == nullptr) ADD_FAILURE() << name << " is not exported";
}

class Library {
 public:
  Library() : module_(dlopen(QUILLON_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (module_ == nullptr) {
      ADD_FAILURE() << "dlopen: " << dlerror();
      return;
    }
    find(module_, api_.SetPortParam, "SetPortParam");
    find(module_, api_.OpenPort, "OpenPort");
    find(module_, api_.ClosePort, "ClosePort");
    find(module_, api_.SendData, "SendData");
    find(module_, api_.GetFeedback, "GetFeedback");
    find(module_, api_.XferSetParam, "XferSetParam");
    find(module_, api_.XferSetWorkDir, "XferSetWorkDir");
    find(module_, api_.XferAddFile, "XferAddFile");
    find(module_, api_.XferStart, "XferStart");
    find(module_, api_.GetXferStatus, "GetXferStatus");
    find(module_, api_.XferGetCurrBytes, "XferGetCurrBytes");
    find(module_, api_.InitTAPI, "InitTAPI");
    find(module_, api_.CloseTAPI, "CloseTAPI");
  }
  ~Library() { unload(); }
  bool loaded() const { return module_ != nullptr; }
  const Api& api() const { return api_; }
  void unload() {
    if (module_ != nullptr) {
      EXPECT_EQ(dlclose(module_), 0) << dlerror();
    }
    module_ = nullptr;
  }

 private:
  void* module_;
  Api api_{};
};

// The library's code is mapped into this process.
bool mapped() {
  char real[PATH_MAX];
  if (realpath(QUILLON_LIBRARY_PATH, real) == nullptr) return false;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(real) != std::string::npos) return true;
  }
  return false;
}

// Waits up to limit for the code to be unmapped; true when it is.
bool unmappedWithin(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (mapped()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the process holds before the library comes, to compare with after.
struct Counts {
  int threads = threadCount();
  int descriptors = openDescriptors();
};

void expectBack(const Counts& before, const char* when) {
  EXPECT_EQ(settledThreadCount(before.threads, 2000ms), before.threads) << "threads " << when;
  EXPECT_EQ(openDescriptors(), before.descriptors) << "descriptors " << when;
}

void runCase(const std::function<void()>& body) { EXPECT_TRUE(runInChild(body, 30s)); }

TEST(Unload, ClosesAPortLeftOpen) {
  runCase([] {
    PtyPair pty(false);  // only the library holds the slave
    Counts before;
    Library library;
    ASSERT_TRUE(library.loaded());
    const Api& api = library.api();
    api.SetPortParam(0, pty.portName().c_str(), 115200, 8, 0, 0, 0, 0, 0);
    ASSERT_EQ(api.OpenPort(0), 1) << api.feedback(0);
    unsigned sent = 0;
    api.SendData(0, "open", 4, &sent);
    auto got = pty.read(4, 1000);
    EXPECT_EQ(std::string(got.begin(), got.end()), "open");
    EXPECT_FALSE(pty.hungUp());

    library.unload();
    EXPECT_FALSE(mapped());
    EXPECT_TRUE(pty.hungUp()) << "the port is still held after the unload";
    expectBack(before, "after the unload");
  });
}

TEST(Unload, MidTransferTheTransferGoesOnToItsEnd) {
  if (!findProgram("rz")) GTEST_SKIP() << "rz is not installed";
  runCase([] {
    TempDir dir("quillon-unload");
    fs::path from = dir.subdir("from");
    fs::path to = dir.subdir("to");
    const std::size_t size = 20 * 1024;
    Bytes content = randomBytes(size, 31);
    writeFile(from / "data.bin", content);
    LineSimOptions paced;
    paced.baud = 115200;  // about two seconds for the file
    LineSim line(paced);
    Counts before;
    auto rz = std::make_unique<PeerProcess>(
        lrzsz::peer(lrzsz::zmodemReceive(), line.pathB(), to, dir / "rz.log"));

    Library library;
    ASSERT_TRUE(library.loaded());
    const Api& api = library.api();
    api.SetPortParam(0, line.portA().c_str(), 115200, 8, 0, 0, 0, 0, 0);
    ASSERT_EQ(api.OpenPort(0), 1) << api.feedback(0);
    api.XferSetParam(0, XferUpload, XferProtocolZmodem);
    api.XferSetWorkDir(0, from.c_str());
    api.XferAddFile(0, "data.bin");
    ASSERT_EQ(api.XferStart(0), 1) << api.feedback(0);
    auto end = Clock::now() + 10s;
    while (api.XferGetCurrBytes(0) < static_cast<int>(size / 4) && Clock::now() < end) std::this_thread::sleep_for(2ms);
    int status = api.GetXferStatus(0);
    ASSERT_TRUE(status >= 2 && status <= 5) << "the transfer is not part way: status " << status;

    library.unload();
    auto unloadedAt = Clock::now();
    EXPECT_TRUE(mapped()) << "the running transfer must keep the code mapped";
    auto exitCode = rz->wait(30s);
    ASSERT_TRUE(exitCode.has_value()) << "rz did not end";
    EXPECT_EQ(*exitCode, 0) << rz->logText();
    EXPECT_TRUE(bytesEqual(content, readFile(to / "data.bin"))) << "the transfer did not go on to its end";
    auto endedAt = Clock::now();
    EXPECT_TRUE(unmappedWithin(5s)) << "the code stayed mapped after the transfer had ended";
    std::printf("the transfer went on for %lld ms after dlclose; the code went %lld ms after rz ended\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - unloadedAt).count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - endedAt).count()));
    rz.reset();
    expectBack(before, "once the transfer had ended");
  });
}

TEST(Unload, FiftyCyclesWithATransferEachLeaveNothingBehind) {
  runCase([] {
    TempDir dir("quillon-cycles");
    fs::path from = dir.subdir("from");
    fs::path to = dir.subdir("to");
    Bytes content = randomBytes(4096, 32);
    writeFile(from / "data.bin", content);
    LineSim line;
    Counts before;
    for (int cycle = 1; cycle <= 50; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      fs::remove(to / "data.bin");
      {
        Library library;
        ASSERT_TRUE(library.loaded());
        const Api& api = library.api();
        api.SetPortParam(0, line.portA().c_str(), 115200, 8, 0, 0, 0, 0, 0);
        api.SetPortParam(1, line.portB().c_str(), 115200, 8, 0, 0, 0, 0, 0);
        ASSERT_EQ(api.OpenPort(0), 1) << api.feedback(0);
        ASSERT_EQ(api.OpenPort(1), 1) << api.feedback(1);
        api.XferSetParam(1, XferDownload, XferProtocolZmodem);
        api.XferSetWorkDir(1, to.c_str());
        api.XferSetParam(0, XferUpload, XferProtocolZmodem);
        api.XferSetWorkDir(0, from.c_str());
        api.XferAddFile(0, "data.bin");
        ASSERT_EQ(api.XferStart(1), 1) << api.feedback(1);
        ASSERT_EQ(api.XferStart(0), 1) << api.feedback(0);
        auto end = Clock::now() + 20s;
        while ((api.GetXferStatus(0) != 6 || api.GetXferStatus(1) != 6) && Clock::now() < end) {
          std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(api.GetXferStatus(0), 6) << api.feedback(0);
        ASSERT_EQ(api.GetXferStatus(1), 6) << api.feedback(1);
        api.ClosePort(0);  // channel 1's port is left for the unload to close
      }
      // The threads of a finished transfer may still be on their way out.
      ASSERT_TRUE(unmappedWithin(2s));
      EXPECT_TRUE(bytesEqual(content, readFile(to / "data.bin")));
      expectBack(before, "after the unload");
      childAlive();
      if (::testing::Test::HasFailure()) return;
    }
  });
}

// A modems file for the line provider of the loaded library.
void useModemsFile(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
  setenv("QUILLON_MODEMS_FILE", file.c_str(), 1);
}

TEST(Unload, AfterTelephonyThatFoundNoModem) {
  runCase([] {
    TempDir dir("quillon-tapi");
    useModemsFile(dir / "modems.conf", "# no modems here\n");
    Counts before;
    Library library;
    ASSERT_TRUE(library.loaded());
    const Api& api = library.api();
    EXPECT_EQ(api.InitTAPI(), 0);
    EXPECT_EQ(api.feedback(-1), "There is no modem installed on your PC.");
    EXPECT_EQ(settledThreadCount(before.threads, 2000ms), before.threads) << "the provider's thread runs on";
    EXPECT_EQ(api.CloseTAPI(), 0);
    EXPECT_EQ(api.feedback(-1), "TAPI was not initialized yet.");
    library.unload();
    EXPECT_FALSE(mapped());
    expectBack(before, "after the unload");
  });
}

TEST(Unload, StopsATelephonySessionLeftRunning) {
  runCase([] {
    TempDir dir("quillon-tapi");
    PtyPair modem(false);
    useModemsFile(dir / "modems.conf", "Test Modem = " + modem.path() + "\n");
    Counts before;
    Library library;
    ASSERT_TRUE(library.loaded());
    const Api& api = library.api();
    ASSERT_EQ(api.InitTAPI(), 1) << api.feedback(-1);
    EXPECT_EQ(settledThreadCount(before.threads + 1, 2000ms), before.threads + 1) << "no provider thread";
    EXPECT_FALSE(modem.hungUp());
    library.unload();  // no CloseTAPI
    EXPECT_FALSE(mapped());
    EXPECT_TRUE(modem.hungUp()) << "the modem's port is still held";
    expectBack(before, "after the unload");
  });
}

}  // namespace
}  // namespace quillon::test
