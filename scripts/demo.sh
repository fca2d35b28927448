#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and the quillon tool,
# and runs the demo: every protocol across a virtual null-modem cable.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)"
exec build/native/quillon demo "$@"
