#!/bin/sh
# Fuzzes every target for SECONDS seconds (default 60) each, starting from
# its seed corpus in fuzz/corpus/<target>. New inputs go to
# build/fuzz/fuzz-corpus/<target>, crashes to build/fuzz/fuzz-artifacts.
# Builds the fuzz preset first when needed. Exits non-zero on a crash.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_FUZZ_BUILD:-$root/build/fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset fuzz)
fi
targets=$(cd "$root/fuzz/corpus" && ls)
for t in $targets; do
  cmake --build "$build" --target "fuzz_$t"
done
mkdir -p "$build/fuzz-artifacts"
for t in $targets; do
  echo "== $t ($seconds s)"
  mkdir -p "$build/fuzz-corpus/$t"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$t-" \
    "$build/fuzz-corpus/$t" "$root/fuzz/corpus/$t"
done
