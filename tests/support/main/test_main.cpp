// The main of the test programs that link the engine. Every test must leave
// nothing of the library in use (no transfer running, no port open, no
// telephony session) and no thread of its own behind: whatever it left
// fails it, by name. Then the library goes back to its state at load, so
// that the next test starts from there whatever ran before it in this
// process and in whatever order.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/load_state.h"
#include "channel/channel.h"

namespace {

int threadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(tasks);
  return n;
}

// A joined thread may still be listed for a moment while the system
// finishes its exit.
bool threadsBackTo(int count) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threadCount() > count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class NothingLeftBehind : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { threads_ = threadCount(); }

  void OnTestEnd(const ::testing::TestInfo&) override {
    quillon::api::InUse used = quillon::api::inUse();
    for (int ch = 0; ch < quillon::kChannelCount; ++ch) {
      if (used.transfers & (1u << ch)) ADD_FAILURE() << "the test left channel " << ch << "'s transfer running";
      if (used.ports & (1u << ch)) ADD_FAILURE() << "the test left channel " << ch << "'s port open";
    }
    if (used.telephony) ADD_FAILURE() << "the test left the telephony session open (no CloseTAPI)";
    quillon::api::resetToLoadState();
    if (!threadsBackTo(threads_)) {
      ADD_FAILURE() << "the test left " << threadCount() - threads_ << " more thread(s) running than it began with";
    }
  }

 private:
  int threads_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // ThreadSanitizer starts a thread of its own with a program's first
  // thread: that one must not count against the first test.
  std::thread([] {}).join();
  // Appended after the result printer, so its failures show in this test's result.
  ::testing::UnitTest::GetInstance()->listeners().Append(new NothingLeftBehind);
  return RUN_ALL_TESTS();
}
