// A minimal checker: one line per check, "PASS name" or "FAIL name: why",
// so that the harness can count them.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace wine_tests {

class Checker {
 public:
  Checker() = default;
  // A quiet checker prints only its failures: for steps repeated many times.
  explicit Checker(bool quiet) : quiet_(quiet) {}

  // Records one check; detail (printf-style) explains a failure.
  bool check(bool ok, const char* name, const char* detail = "", ...) {
    if (ok) {
      ++passed_;
      if (!quiet_) std::printf("PASS %s\n", name);
    } else {
      ++failed_;
      std::printf("FAIL %s: ", name);
      std::va_list args;
      va_start(args, detail);
      std::vprintf(detail, args);
      va_end(args);
      std::printf("\n");
    }
    std::fflush(stdout);
    return ok;
  }
  int failed() const { return failed_; }
  int passed() const { return passed_; }

 private:
  bool quiet_ = false;
  int passed_ = 0;
  int failed_ = 0;
};

}  // namespace wine_tests
