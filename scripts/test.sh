#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds every preset and runs what CI runs
# (README.md, "Tests", says what that is and what scripts/soak.sh adds):
# the native suites; under AddressSanitizer and UndefinedBehaviorSanitizer
# every layer but bench, the long tables in a cross-section; the stop,
# race, two-callers and transfer-session tests under ThreadSanitizer; a
# replay of every fuzz target's corpus and fuzzing for a fixed wall time;
# and the Windows DLLs (x86 and x64) under Wine. Each stage prints its wall
# time, and a table of them comes last.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

stage "setup"
scripts/setup.sh

status=0

build native
stage "native tests"
run_layers native "$native_jobs" '^(unit|bench)$' || status=1

build native-asan
stage "sanitizer tests: every layer but bench, and a cross-section of the long tables"
# Of the fault soak and the paused-line table, the rows of XModem-1K,
# YModem-G, ZModem and Kermit both ways against their peers, and of ZModem
# and Kermit between two channels; scripts/soak.sh runs the other rows.
soak_rows_left='Runs/(Soak|PausedLine)\..*/(xmodem_(send|recv)|xmodem_crc_|xmodem_1k_send_recv|ymodem_(send|recv)|ymodem_g_send_recv)'
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_layers native-asan "$sanitizer_jobs" '^unit$' -E "$soak_rows_left" || status=1

build tsan
stage "thread sanitizer tests: stops, races, two callers at once, the transfer session and its watchdog"
run_tsan_tests || status=1

build fuzz
stage "fuzz targets: one replay of each seed corpus"
ctest --test-dir build/fuzz -j "$cores" -L fuzz --output-on-failure || status=1
# A fixed wall time for the stage: one target per core at a time, each for
# its share of it.
fuzz_wall=${QUILLON_FUZZ_WALL_SECONDS:-120}
fuzz_targets=$(ls fuzz/corpus | wc -l)
fuzz_rounds=$(((fuzz_targets + cores - 1) / cores))
fuzz_seconds=$((fuzz_wall / fuzz_rounds))
[ "$fuzz_seconds" -lt 1 ] && fuzz_seconds=1
stage "fuzzing: $fuzz_targets targets, $fuzz_seconds s each, $cores at a time"
QUILLON_FUZZ_JOBS=$cores fuzz/run.sh "$fuzz_seconds" || status=1

build win32
# After win32: the 64-bit build makes the kit of both.
build win64
if [ -x tests/win32/run-wine-tests.sh ]; then
  stage "win32 and win64 tests under Wine, side by side"
  run_wine_tests || status=1
fi

stage_summary
exit $status
