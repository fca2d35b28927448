#!/usr/bin/env bash
# The long form of the tests, before a release and after any change to the
# line or protocol code (README.md, "Tests"): every native test with
# QUILLON_SOAK=1, so the tables run their long rows (the 30 s pauses, every
# seed of the fault soak, the wide tables), then every test of the
# sanitizer build the same way, where CI runs only a cross-section of the
# interop table. Arguments go to both CTest runs, e.g. `scripts/soak.sh -L
# soak` for the long tables alone or `-R Zmodem` for one protocol.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
export QUILLON_SOAK=1

stage "setup"
scripts/setup.sh

status=0

stage "native build"
cmake --preset native >/dev/null
cmake --build --preset native -j "$cores"
stage "native tests, long form"
run_layers native "$native_jobs" '^(unit|bench)$' "$@" || status=1

stage "sanitizer build"
cmake --preset native-asan >/dev/null
cmake --build --preset native-asan -j "$cores"
stage "sanitizer tests, long form"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_layers native-asan "$sanitizer_jobs" '^unit$' "$@" || status=1

stage_summary
exit $status
