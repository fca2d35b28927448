// What the stop tests watch from outside the library: a cable between two
// pseudo-terminals that notes when each byte came out of either end, and the
// process's threads and open descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace quillon::test::stress {

using Clock = std::chrono::steady_clock;

// Entries of a folder of /proc/self, without "." and "..".
inline int countEntries(const char* folder) {
  DIR* d = opendir(folder);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}
inline int threadCount() { return countEntries("/proc/self/task"); }
inline int openDescriptors() { return countEntries("/proc/self/fd"); }

// Waits up to limit for the thread count to come down to want; the last count.
// A joined thread can linger in /proc for a moment after pthread_join.
inline int settledThreadCount(int want, std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
  auto end = Clock::now() + limit;
  int n = threadCount();
  while (n != want && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = threadCount();
  }
  return n;
}

// The seed of a randomised test: QUILLON_STOP_SEED when set (to replay a
// failure), else the test's own.
inline std::uint64_t stopSeed(std::uint64_t fallback) {
  const char* s = std::getenv("QUILLON_STOP_SEED");
  return s && *s ? std::strtoull(s, nullptr, 0) : fallback;
}

// Copies bytes both ways between two descriptors, never letting one
// direction hold up the other, and keeps every byte read. Direction 0 is
// what came out of a, 1 what came out of b. Each direction can be paced, as
// a far end that reads slowly; a paced end's writer meets a full kernel
// buffer, as it would a slow line.
class WatchedRelay {
 public:
  WatchedRelay(int a, int b) : fd_{a, b} {
    for (int fd : fd_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~WatchedRelay() {
    quit_.store(true);
    thread_.join();
  }
  WatchedRelay(const WatchedRelay&) = delete;
  WatchedRelay& operator=(const WatchedRelay&) = delete;

  // Bytes per second taken from end `from`; 0 takes them as fast as they come.
  void pace(int from, std::uint32_t bytesPerSecond) { rate_[from].store(bytesPerSecond); }

  // Puts bytes into the stream towards end `to`, behind what is on its way
  // there: what the far end's line would carry from a device of its own
  // (XOFF, XON).
  void inject(int to, const std::string& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    injected_[to] += bytes;
  }

  // How many bytes have come out of end `from` so far.
  std::size_t seen(int from) {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_[from].size();
  }
  // How many of them had come out by the moment `at`.
  std::size_t seenBy(int from, Clock::time_point at) {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t n = 0;
    for (const Piece& p : pieces_[from]) {
      if (p.at > at) break;
      n = p.total;
    }
    return n;
  }
  // The bytes of end `from` past the first `count`.
  std::string beyond(int from, std::size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    return count < seen_[from].size() ? seen_[from].substr(count) : std::string();
  }
  // Bytes [first, last) of end `from`.
  std::string between(int from, std::size_t first, std::size_t last) {
    std::lock_guard<std::mutex> hold(lock_);
    last = std::min(last, seen_[from].size());
    return first < last ? seen_[from].substr(first, last - first) : std::string();
  }
  // Waits until nothing more comes out of end `from` for quiet; the count.
  std::size_t settle(int from, std::chrono::milliseconds quiet = std::chrono::milliseconds(60)) {
    std::size_t n = seen(from);
    auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::this_thread::sleep_for(quiet);
      std::size_t now = seen(from);
      if (now == n || Clock::now() > end) return now;
      n = now;
    }
  }
  // Forgets what was seen so far.
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    for (int i = 0; i < 2; ++i) {
      seen_[i].clear();
      pieces_[i].clear();
    }
  }

 private:
  struct Piece {
    Clock::time_point at;
    std::size_t total;  // bytes seen up to and with this read
  };

  void run() {
    std::string queued[2];  // read from end i, not yet written to the other
    double tokens[2] = {0, 0};
    auto last = Clock::now();
    while (!quit_.load()) {
      auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - last).count();
      last = now;
      std::size_t allowed[2];
      for (int i = 0; i < 2; ++i) {
        std::uint32_t rate = rate_[i].load();
        if (rate == 0) {
          allowed[i] = 8192;
          continue;
        }
        tokens[i] = std::min(tokens[i] + rate * elapsed, rate / 50.0 + 1);
        allowed[i] = static_cast<std::size_t>(tokens[i]);
      }
      pollfd p[2];
      for (int i = 0; i < 2; ++i) {
        short want = allowed[i] > 0 ? POLLIN : 0;
        if (!queued[1 - i].empty()) want |= POLLOUT;
        p[i] = pollfd{fd_[i], want, 0};
      }
      int r = poll(p, 2, allowed[0] > 0 && allowed[1] > 0 ? 20 : 2);
      if (r > 0) {
        for (int i = 0; i < 2; ++i) {
          if (!(p[i].revents & POLLIN)) continue;
          char buffer[8192];
          std::lock_guard<std::mutex> hold(lock_);
          ssize_t n = read(fd_[i], buffer, std::min(allowed[i], sizeof buffer));
          if (n > 0) {
            seen_[i].append(buffer, static_cast<std::size_t>(n));
            pieces_[i].push_back({Clock::now(), seen_[i].size()});
            queued[i].append(buffer, static_cast<std::size_t>(n));
            if (rate_[i].load() != 0) tokens[i] -= static_cast<double>(n);
          }
        }
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        for (int i = 0; i < 2; ++i) {
          queued[1 - i] += injected_[i];
          injected_[i].clear();
        }
      }
      for (int i = 0; i < 2; ++i) {
        std::string& q = queued[1 - i];
        if (q.empty()) continue;
        ssize_t n = write(fd_[i], q.data(), q.size());
        if (n > 0) q.erase(0, static_cast<std::size_t>(n));
      }
      // A hung-up end is polled again only after a pause, so that it does not spin.
      if (r > 0 && ((p[0].revents | p[1].revents) & (POLLHUP | POLLERR))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  int fd_[2];
  std::atomic<bool> quit_{false};
  std::atomic<std::uint32_t> rate_[2]{0, 0};
  std::mutex lock_;
  std::string seen_[2];
  std::string injected_[2];  // towards end i, not yet queued
  std::vector<Piece> pieces_[2];
  std::thread thread_;
};

// A null-modem cable: the library opens portA() and portB(); the relay
// between the two masters sees every byte either end sends.
class WatchedCable {
 public:
  const std::string& portA() const { return a_.portName(); }
  const std::string& portB() const { return b_.portName(); }
  WatchedRelay& relay() { return relay_; }

 private:
  PtyPair a_, b_;
  WatchedRelay relay_{a_.master(), b_.master()};
};

}  // namespace quillon::test::stress
