// Fixed-capacity texts. A SharedText is written by one thread and read by
// another; its lock is held only while the bytes are copied, so a reader gets
// either the old message or the whole new one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace quillon {

class SpinLock {
 public:
  void lock() noexcept {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) {
      }
    }
  }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_;
};

// Copies src into dst (capacity bytes with the NUL); false when it had to cut.
bool copyText(char* dst, std::size_t capacity, const char* src) noexcept;
// Joins the pieces into dst, cutting at the capacity; the length stored.
std::size_t joinText(char* dst, std::size_t capacity,
                     std::initializer_list<std::string_view> pieces) noexcept;

template <std::size_t N>
struct SharedText {
  static constexpr std::size_t kCapacity = N;
  SpinLock lock;
  char text[N];

  void set(std::initializer_list<std::string_view> pieces) noexcept {
    char built[N];
    joinText(built, N, pieces);
    lock.lock();
    std::memcpy(text, built, N);
    lock.unlock();
  }
  void set(std::string_view message) noexcept { set({message}); }
  void clear() noexcept {
    lock.lock();
    text[0] = '\0';
    lock.unlock();
  }
  // Copies the text out (with its NUL) and returns its length.
  int copyOut(char* out) noexcept {
    lock.lock();
    std::size_t length = std::strlen(text);
    std::memcpy(out, text, length + 1);
    lock.unlock();
    return static_cast<int>(length);
  }
  // Copies the text out and empties it, as one step.
  int take(char* out) noexcept {
    lock.lock();
    std::size_t length = std::strlen(text);
    std::memcpy(out, text, length + 1);
    text[0] = '\0';
    lock.unlock();
    return static_cast<int>(length);
  }
};

}  // namespace quillon
