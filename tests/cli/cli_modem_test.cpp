// quillon dial and quillon answer through two emulated modems: a call from one
// quillon to the other, bytes both ways, and the hang-up.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "process.h"
#include "quillon_test/files.hpp"
#include "quillon_test/temp_dir.hpp"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Starts the emulator, reads the two port names it prints, gives each quillon run a modems file
// with one of them, then checks exit statuses, the connected lines and the bytes each side
// received.
TEST(CliModem, DialAndAnswerCarryBytesBothWays) {
#ifndef QUILLON_MODEMSIM_PATH
  GTEST_SKIP() << "the modem emulator is not in this build";
#else
  TempDir dir("quillon-cli");
  // Declared before the two quillon runs, so it is destroyed after them.
  Process modems(dir.path(), {"100", "200"}, std::nullopt, {}, QUILLON_MODEMSIM_PATH);
  std::string ports;
  auto end = std::chrono::steady_clock::now() + 5s;
  // The whole output is read again on each pass until it holds a full line. When the five seconds
  // run out the loop just ends, and the check on callee below reports it.
  while (ports.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    ports = modems.out();
  }
  std::istringstream names(ports);
  std::string caller, callee;
  names >> caller >> callee;
  // callee is read second, so it is empty whether the emulator printed nothing or only one name.
  ASSERT_FALSE(callee.empty()) << "the emulator gave no ports: " << ports;
  // One modem per process: a session holds every listed modem's port.
  {
    std::string a = "Caller modem = " + caller + "\n";
    std::string b = "Callee modem = " + callee + "\n";
    writeFile(dir / "caller.conf", Bytes(a.begin(), a.end()));
    writeFile(dir / "callee.conf", Bytes(b.begin(), b.end()));
  }
  // The answering side starts first and gets a moment to be ready for the call. It holds the
  // second port, which the test takes to be number 200, the one dialled below.
  Process answer(dir.path(), {"answer", "--timeout", "20"}, std::string("world"),
                 {"QUILLON_MODEMS_FILE=" + (dir / "callee.conf").string()});
  std::this_thread::sleep_for(300ms);
  Process dial(dir.path(), {"dial", "200", "--timeout", "20"}, std::string("hello"),
               {"QUILLON_MODEMS_FILE=" + (dir / "caller.conf").string()});

  EXPECT_EQ(dial.wait(30s), 0) << dial.err();
  EXPECT_EQ(answer.wait(30s), 0) << answer.err();
  EXPECT_NE(dial.err().find("line: connected"), std::string::npos) << dial.err();
  EXPECT_NE(answer.err().find("line: connected"), std::string::npos) << answer.err();
  EXPECT_NE(dial.out().find("world"), std::string::npos) << dial.out();
  EXPECT_NE(answer.out().find("hello"), std::string::npos) << answer.out();
#endif
}

TEST(CliModem, NoModemsFileIsReportedWithStatusOne) {
  TempDir dir("quillon-cli");
  Result r = [&] {
    Process p(dir.path(), {"modems"}, std::nullopt, {"QUILLON_MODEMS_FILE=" + (dir / "none.conf").string()});
    auto status = p.wait(30s);
    // A run that outlasts the wait gives -1, which cannot pass for the expected 1.
    return Result{status.value_or(-1), p.out(), p.err()};
  }();
  EXPECT_EQ(r.status, 1);
  // The library's text, and where the list it found empty comes from.
  EXPECT_NE(r.err.find("quillon: There is no modem installed on your PC. (the modems are the lines of " +
                       (dir / "none.conf").string()),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace quillon::test
