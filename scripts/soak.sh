#!/usr/bin/env bash
# The long form of the tests, before a release and after any change to the
# line or protocol code (README.md, "Tests"): with QUILLON_SOAK=1, so the
# tables run their long rows (the 30 s pauses, every seed of the fault
# soak, the wide tables), every native test, every test of the sanitizer
# build (where CI runs only a cross-section of the long tables), the thread
# sanitizer's tests and both Wine runs. Arguments go to each CTest run and
# leave out the Wine runs, e.g. `scripts/soak.sh -L soak` for the long
# tables alone or `-R Zmodem` for one protocol.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
export QUILLON_SOAK=1

stage "setup"
scripts/setup.sh

status=0

build native
stage "native tests, long form"
run_layers native "$native_jobs" '^(unit|bench)$' "$@" || status=1

build native-asan
stage "sanitizer tests, long form"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_layers native-asan "$sanitizer_jobs" '^unit$' "$@" || status=1

build tsan
stage "thread sanitizer tests, long form"
run_tsan_tests "$@" || status=1

# The Wine runs take no CTest arguments: they come with the whole soak only.
if [ $# -eq 0 ]; then
  build win32
  build win64  # after win32: it makes the kit of both
  stage "win32 and win64 tests under Wine, side by side, long form"
  run_wine_tests || status=1
fi

stage_summary
exit $status
