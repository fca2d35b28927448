#!/usr/bin/env bash
# The side-by-side benchmark: the library's quillon tool against lrzsz and
# C-Kermit over the line simulator, every case, one table. It builds the
# native preset first if needed; the table also goes to build/bench/ as
# table.txt, results.csv and results.json.
#
#   scripts/bench.sh                 the whole run (about 25 minutes)
#   scripts/bench.sh --check         ... and list every target it misses
#   scripts/bench.sh --case 115200-256k --protocol zmodem --runs 1
#   scripts/bench.sh --help          every option
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x build/native/quillon ] || [ ! -x build/native/tools/linesim/linesim ] ||
   [ ! -x build/native/bench/quillon_keep_output.so ]; then
  cmake --preset native >/dev/null
fi
cmake --build build/native --target quillon linesim quillon_keep_output >/dev/null
exec python3 bench/sidebyside.py "$@"
