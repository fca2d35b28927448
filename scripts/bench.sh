#!/usr/bin/env bash
# The side-by-side benchmark: the library's quillon tool against lrzsz and
# C-Kermit over the line simulator, every case, one table. It builds the
# native preset first if needed; the table also goes to build/bench/ as
# table.txt, results.csv and results.json.
#
# With --wine the Windows DLLs run under Wine beside the native library, the
# 32-bit one under 32-bit Wine and the 64-bit one under 64-bit Wine (or the
# one --wine-arch names), and the win32 and win64 presets are built as well;
# the table goes to build/bench-wine/.
#
#   scripts/bench.sh                 the whole run (about 25 minutes)
#   scripts/bench.sh --check         ... and list every target it misses
#   scripts/bench.sh --wine --check  the DLL beside the native library (about 30 minutes)
#   scripts/bench.sh --case 115200-256k --protocol zmodem --runs 1
#   scripts/bench.sh --help          every option
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x build/native/quillon ] || [ ! -x build/native/tools/linesim/linesim ] ||
   [ ! -x build/native/bench/quillon_keep_output.so ]; then
  cmake --preset native >/dev/null
fi
cmake --build build/native --target quillon linesim quillon_keep_output >/dev/null
for arg in "$@"; do
  if [ "$arg" = --wine ]; then
    for preset in win32 win64; do
      [ -f build/$preset/build.ninja ] || cmake --preset $preset >/dev/null
      cmake --build build/$preset --target QuillonWin32 quillon_wine_bench >/dev/null
    done
  fi
done
exec python3 bench/sidebyside.py "$@"
