#!/usr/bin/env bash
# Installs what the tool needs on a fresh Debian machine (a compiler, CMake,
# Ninja and CLI11's headers; scripts/test.sh installs the rest), builds the
# library and the quillon tool, and runs the demo: every protocol across a
# virtual null-modem cable. JOBS sets the number of parallel build jobs
# (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --demo
cmake --preset native >/dev/null
# The demo needs the tool (and the library it links); the tests and
# benchmarks are for scripts/test.sh.
cmake --build --preset native --target quillon -j "${JOBS:-$(nproc)}"
exec build/native/quillon demo "$@"
