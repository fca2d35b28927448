#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing.
# Safe to run again: it only installs packages that are missing.
# With --demo, only what building the quillon tool needs (scripts/demo.sh).
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if [ "${1:-}" = "--demo" ]; then
  for pkg in cmake ninja-build g++ libcli11-dev; do
    have "$pkg" || need+=("$pkg")
  done
  if [ ${#need[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "Installing: ${need[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
  exit 0
fi

# picocom, minicom, socat, tmux: the tool as a terminal program's helper;
# lld and llvm: the import libraries and the MSVC-style link tests; mono and
# Free Pascal: the tests of the C# and Pascal declarations; gdb: the stacks of
# a test case that hangs; the x86-64 compiler's win32 flavour and wine64:
# the 64-bit DLL and its tests.
for pkg in cmake ninja-build g++ gdb libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev \
           lrzsz ckermit picocom minicom socat tmux mingw-w64 g++-mingw-w64-i686 g++-mingw-w64-x86-64-win32 \
           zip python3 clang libclang-rt-14-dev lld llvm mono-mcs mono-runtime fp-compiler fp-units-rtl wine64; do
  have "$pkg" || need+=("$pkg")
done
# The 32-bit Wine needs the i386 architecture; a 64-bit-only Wine cannot load a 32-bit DLL.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need+=(wine wine32:i386)
else
  have wine || need+=(wine)
  have wine32:i386 || need+=(wine32:i386)
fi

if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
