#!/usr/bin/env bash
# Runs the Windows test programs under Wine against a Windows build's DLL,
# 32-bit (build/win32) or 64-bit (build/win64), in a fresh Wine prefix of
# the build's kind (WINEARCH win32 or win64): the platform layer alone (its
# serial port against line_peer.py on COM11, with COM12 for the peer's
# commands), a C caller linked through the import library, the DLL loaded
# at run time with a COM port that the prefix maps to a pty whose master
# the Linux-side peer drives, the build's part of the kit with a program
# linked the MSVC way and the version resource run against its DLL (and,
# for the 64-bit build, which makes it, the kit: the zip and the NuGet
# package), and file transfers through COM ports mapped to ends of the line
# simulator, against lrzsz, C-Kermit and the DLL itself, and with the DLL
# unloaded part way (xfer-cases.sh); then quillon.exe as a user runs it,
# against the same peers and itself (quillon_exe_tests.py).
# Usage: run-wine-tests.sh BUILD_WINDOWS_DIR [BUILD_NATIVE_DIR]
# (the native build, default build/native, provides the line simulator)
# Prints every check, then "N passed, M failed"; exits non-zero on a failure.
# A 32-bit and a 64-bit run may go at once: each has its own prefix, server,
# ptys and scratch folder.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run-wine-tests.sh BUILD_WIN32_DIR}
build=$(cd "$build" && pwd)
native=${2:-build/native}
linesim=$(cd "$native" 2>/dev/null && pwd)/tools/linesim/linesim
programs=(quillon_platform_tests quillon_link_check quillon_wine_tests)
package_programs=(quillon_msvc_link_check quillon_version_check)
# The build's kind, from its DLL's header.
if x86_64-w64-mingw32-objdump -f "$build/QuillonWin32.dll" 2>/dev/null | grep -q 'pei-x86-64'; then
  arch=x64 wine_arch=win64
else
  arch=x86 wine_arch=win32
fi
part=$build/package/$arch
kit_files=()
if [ "$arch" = x64 ]; then
  kit_zip=$(ls "$build"/QuillonWin32-*-windows.zip 2>/dev/null | head -n 1)
  kit_nupkg=$(ls "$build"/QuillonWin32.*.nupkg 2>/dev/null | head -n 1)
  kit_x86=$(sed -n 's/^QUILLON_KIT_X86_BUILD:PATH=//p' "$build/CMakeCache.txt")/package/x86
  kit_files=("${kit_zip:-the kit zip}" "${kit_nupkg:-the NuGet package}" "$kit_x86/QuillonWin32.dll")
fi
for f in "$build/QuillonWin32.dll" "${programs[@]/#/$build/}" "${package_programs[@]/#/$build/}" \
         "$build/quillon_xfer_tests" "$build/quillon_unload_tests" "$build/quillon" "$linesim" \
         "$part/QuillonWin32.dll" "${kit_files[@]}"; do
  case $f in *.dll | */linesim | *.zip | *.nupkg) ;; *) f=$f.exe ;; esac
  if [ ! -f "$f" ]; then
    echo "missing $f (build the win32, win64 and native presets first)" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=$wine_arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ "$arch" = x64 ]; then
  # Debian's wine runs the 32-bit loader, which starts a 64-bit program as a
  # process of its own behind start.exe: a signal to "wine" would not reach
  # it. Every "wine" of this run (the harness's, the helpers') is the 64-bit
  # loader itself.
  wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
  [ -x "$wine64" ] || { echo "missing wine64 (scripts/setup.sh installs it)" >&2; echo "0 passed, 1 failed"; exit 1; }
  # (A script, not a link: the loader goes by the name it was started as.)
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nexec %q "$@"\n' "$wine64" >"$work/bin/wine"
  chmod +x "$work/bin/wine"
  export PATH=$work/bin:$PATH
fi
export DISPLAY=
server_started=0
peer_pid=
line_peer_pid=
cable_pids=()

cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  [ -n "$line_peer_pid" ] && kill "$line_peer_pid" 2>/dev/null
  for pid in "${cable_pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ "$server_started" = 1 ] && wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

fail_setup() {
  echo "wine setup failed: $1" >&2
  echo "0 passed, 1 failed"
  exit 1
}

# Waits up to 5 s for a helper to write FILE; WHAT names the helper.
wait_for_file() {
  for _ in $(seq 100); do
    [ -s "$1" ] && return
    sleep 0.05
  done
  fail_setup "$2 did not start"
}

started=$SECONDS
echo "== making a Wine prefix ($WINEARCH, for the $arch DLL)"
# Our own foreground server, from the start: no self-daemonized server adopts
# the pty as its controlling terminal, and warm runs are fast.
mkdir -p "$WINEPREFIX"
wineserver -f -p </dev/null >/dev/null 2>&1 &
server_started=1
wineboot -i </dev/null >/dev/null 2>&1 || fail_setup "wineboot -i"
wine cmd /c exit </dev/null >/dev/null 2>&1 || fail_setup "warm-up run"

# The cable: the peer makes the pty pair, sets the slave raw, names it.
port=COM5
python3 "$here/pty_peer.py" "$work/slave" >"$work/peer.log" 2>&1 </dev/null &
peer_pid=$!
wait_for_file "$work/slave" "the pty peer"
ln -sf "$(cat "$work/slave")" "$WINEPREFIX/dosdevices/com5"

# The port layer's own peer: COM11 is its data line, COM12 its control line.
python3 "$here/line_peer.py" "$work/line-peer" >"$work/line-peer.out" 2>&1 </dev/null &
line_peer_pid=$!
wait_for_file "$work/line-peer" "the line peer"
read -r data_slave control_slave <"$work/line-peer"
ln -sf "$data_slave" "$WINEPREFIX/dosdevices/com11"
ln -sf "$control_slave" "$WINEPREFIX/dosdevices/com12"

echo "== running the Windows test programs (prefix ready after $((SECONDS - started)) s)"
# Each program's checks go to its own log; a program that ends badly without
# a FAIL line of its own (a crash, a time-out) counts as one failure.
extra_failures=0
# run_program DIR PROGRAM ARGS...: runs DIR/PROGRAM.exe there.
run_program() {
  local dir=$1 program=$2
  shift 2
  (cd "$dir" && timeout 120 wine "$program.exe" "$@" </dev/null >"$work/$program.log" 2>"$work/$program.err")
  local status=$?
  cat "$work/$program.log"
  if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$work/$program.log"; then
    echo "FAIL $program ended with status $status"
    sed 's/^/  /' "$work/$program.err"
    extra_failures=$((extra_failures + 1))
  fi
}
for program in "${programs[@]}"; do
  args=()
  [ "$program" = quillon_wine_tests ] && args=("$port")
  [ "$program" = quillon_platform_tests ] && args=(COM11 COM12)
  run_program "$build" "$program" "${args[@]}"
done

# The build's part of the kit: what it holds, then programs beside a copy of
# it, one linked the MSVC way against its import library, one reading its
# version resource. The 64-bit build made the kit: the zip and the NuGet
# package from both parts.
# package_check MODE ARGS...: its checks go to the package log.
package_check() {
  python3 "$here/package_check.py" "$@" >>"$work/package.log" 2>&1
  local status=$?
  if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$work/package.log"; then
    echo "FAIL package_check.py $1 ended with status $status" >>"$work/package.log"
  fi
}
package_check part "$part" "$build" "$here/../.."
[ "$arch" = x64 ] && package_check kit "$kit_zip" "$kit_nupkg" "$here/../.." "$kit_x86" "$part" "$work/kit"
cat "$work/package.log"
unpacked=$work/package/$arch
mkdir -p "$work/package"
cp -a "$part" "$unpacked"
for program in "${package_programs[@]}"; do cp "$build/$program.exe" "$unpacked/"; done
run_program "$unpacked" quillon_msvc_link_check
run_program "$unpacked" quillon_version_check QuillonWin32.dll

# The telephony exports, with the TAPI32 double and without any TAPI32.
"$here/run-modem-tests.sh" "$build" >"$work/modem.log" 2>"$work/modem.err"
cat "$work/modem.log"

# File transfers; each case's checks go to a log of its own.
source "$here/xfer-cases.sh"
run_transfer_cases

# The Wine benchmark's smoke run: its harness on one tiny case, with copies
# of this prefix (the benchmark itself stays out of CI: scripts/bench.sh --wine).
echo "== the Wine benchmark on one tiny case"
smoke_started=$SECONDS
native_dir=$(cd "$native" && pwd)
python3 "$here/../../bench/sidebyside_wine_smoke.py" --out "$work/bench-smoke" --wine-arch "$arch" \
  --wine-prefix "$WINEPREFIX" --windows-build "$build" --linesim "$linesim" --quillon "$native_dir/quillon" \
  --keep-output "$native_dir/bench/quillon_keep_output.so" >"$work/bench-smoke.log" 2>&1 </dev/null
smoke_status=$?
if [ "$smoke_status" -ne 0 ] && ! grep -q '^FAIL ' "$work/bench-smoke.log"; then
  echo "FAIL bench smoke: ended with status $smoke_status" >>"$work/bench-smoke.log"
fi
cat "$work/bench-smoke.log"
echo "(the benchmark's smoke run took $((SECONDS - smoke_started)) s)"

# The peer's steps are done once the Windows side is; end it and take its word.
sleep 0.2
kill -TERM "$peer_pid" 2>/dev/null
wait "$peer_pid"
peer_status=$?
peer_pid=
cat "$work/peer.log"

# The command-line tool, the part's beside the part's DLL.
echo "== quillon.exe"
python3 "$here/quillon_exe_tests.py" "$build" "$unpacked" "$linesim" "$work/quillon-exe" \
  >"$work/quillon-exe.log" 2>&1
status=$?
cat "$work/quillon-exe.log"
if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$work/quillon-exe.log"; then
  echo "FAIL quillon_exe_tests.py ended with status $status"
  extra_failures=$((extra_failures + 1))
fi

logs=("$work"/*.log)
passed=$(cat "${logs[@]}" | grep -c '^PASS ')
failed=$(( $(cat "${logs[@]}" | grep -c '^FAIL ') + extra_failures ))
if [ "$peer_status" -ne 0 ] && [ "$failed" -eq 0 ]; then
  echo "FAIL the pty peer ended with status $peer_status"
  failed=$((failed + 1))
fi
echo "(Wine run for the $arch DLL took $((SECONDS - started)) s in all)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
