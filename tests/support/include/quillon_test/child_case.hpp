#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace quillon::test {

// Runs a case that could hang in a child process of its own (fork), so that
// a hang is reported instead of stalling the suite: when the child has not
// said it is moving (childAlive) for `quiet`, every thread's stack is
// printed (gdb, which scripts/setup.sh installs) and the child is killed.
// The child starts from this process as it is (the library as at load, if
// the parent has not used it); its own assertion failures are printed as
// they happen and make it end with status 1. The parent must not have
// started threads of its own (fork copies only the caller's).
::testing::AssertionResult runInChild(const std::function<void()>& body, std::chrono::milliseconds quiet);

// In the child: the case is moving; the parent's wait starts again.
void childAlive();

}  // namespace quillon::test
