#!/bin/sh
# Fuzzes every target for SECONDS seconds (default 60), all at the same
# time, each from its seed corpus in fuzz/corpus/<target>; the targets are
# built with AddressSanitizer and UndefinedBehaviorSanitizer. New inputs go
# to build/fuzz/fuzz-corpus/<target>, each target's output to
# build/fuzz/fuzz-logs/<target>.log. A crash, a leak, an input that runs
# longer than 10 s or a target that outgrows its memory fails the run: the
# input that did it is kept in build/fuzz/fuzz-artifacts/<target>-*, and is
# printed here in base64 so that it survives a build folder that is thrown
# away. Builds the fuzz preset first when needed. QUILLON_FUZZ_JOBS limits
# how many targets run at once (default: all).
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
artifacts=$build/fuzz-artifacts
logs=$build/fuzz-logs
mkdir -p "$artifacts" "$logs"

fuzz_one() {
  t=$1
  mkdir -p "$build/fuzz-corpus/$t"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" "$build/fuzz-corpus/$t" "$root/fuzz/corpus/$t" \
      >"$logs/$t.log" 2>&1; then
    echo "ok   $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$') runs in $seconds s"
  else
    echo "FAIL $t (log: $logs/$t.log)"
    tail -n 40 "$logs/$t.log"
    for a in "$artifacts/$t"-*; do
      [ -f "$a" ] || continue
      echo "input $a (base64):"
      base64 -w 0 "$a"
      echo
    done
    return 1
  fi
}

jobs=${QUILLON_FUZZ_JOBS:-0}
failed=0
running=0
pids=""
for t in $targets; do
  fuzz_one "$t" &
  pids="$pids $!"
  running=$((running + 1))
  if [ "$jobs" -gt 0 ] && [ "$running" -ge "$jobs" ]; then
    for p in $pids; do wait "$p" || failed=1; done
    pids=""
    running=0
  fi
done
for p in $pids; do wait "$p" || failed=1; done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a fault; the inputs are in $artifacts"
  exit 1
fi
echo "fuzzing: every target ran $seconds s without a fault"
