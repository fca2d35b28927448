// A moment in engine time (the platform clock, which tests scale) by which
// something must be over.
#pragma once

#include <cstdint>

namespace quillon::transfer {

class Deadline {
 public:
  // No deadline: it never passes.
  constexpr Deadline() = default;
  // ms from now.
  static Deadline in(std::uint64_t ms) noexcept;

  bool isSet() const noexcept { return set_; }
  bool passed() const noexcept;
  // What is left of it, 0 once it has passed (without one, the most a count
  // holds): the most a wait may sleep.
  std::uint32_t leftMs() const noexcept;

 private:
  std::uint64_t atMs_ = 0;
  bool set_ = false;
};

}  // namespace quillon::transfer
