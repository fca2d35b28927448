#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds both presets and runs every test:
# the native suites, the same suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, the stop, race and transfer-session tests
# under ThreadSanitizer, a replay of every fuzz target's corpus, a minute
# of fuzzing for every target, and the Windows DLLs (x86 and x64) under
# Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
status=0

echo "== native build"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
echo "== native tests"
ctest --preset native -j "$jobs" || status=1

echo "== sanitizer build"
cmake --preset native-asan >/dev/null
cmake --build --preset native-asan -j "$jobs"
echo "== sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset native-asan -j "$jobs" -LE bench || status=1

echo "== thread sanitizer build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== thread sanitizer tests: stops, races, two callers at once, the transfer session and its watchdog"
# Without address randomisation ThreadSanitizer's shadow memory always fits,
# whatever the kernel's mmap randomisation.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
tsan_tests='StopAnyMoment|StopThenStart|StopAtTheGiveUp|EightChannelsAtOnce|RandomStops|PacedStops'
tsan_tests+='|CallStops|EightChannelsStopping|PollingWhileTheWatchdogSpeaks|TwoCallers'
tsan_tests+='|RunningTransfer|Watchdog|TransferSettings|XferStart|XferStop'
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  "${norandom[@]}" ctest --preset tsan -j "$jobs" -R "$tsan_tests" || status=1

echo "== fuzz targets: one replay of each seed corpus"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --test-dir build/fuzz -j "$jobs" -R '^fuzz_replay' --output-on-failure || status=1
fuzz_seconds=${QUILLON_FUZZ_SECONDS:-60}
echo "== fuzz targets: $fuzz_seconds s of fuzzing each, all at once"
fuzz/run.sh "$fuzz_seconds" || status=1

echo "== win32 build"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
# After win32: the 64-bit build makes the kit of both.
echo "== win64 build"
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$jobs"
if [ -x tests/win32/run-wine-tests.sh ]; then
  # The two runs share nothing (prefix, server, ports, folders) and mostly
  # wait, so they go side by side; each log is shown once both have ended.
  echo "== win32 and win64 tests under Wine, side by side"
  tests/win32/run-wine-tests.sh build/win32 >build/wine-x86.log 2>&1 &
  wine_x86=$!
  tests/win32/run-wine-tests.sh build/win64 >build/wine-x64.log 2>&1 &
  wine_x64=$!
  wait "$wine_x86" || status=1
  wait "$wine_x64" || status=1
  cat build/wine-x86.log build/wine-x64.log
fi

exit $status
