#!/usr/bin/env bash
# The telephony test under Wine, in the prefix run-wine-tests.sh made (its
# WINEPREFIX and server): once with the TAPI32 double beside the program and
# COM6 mapped to a pty, so that a connected call's port carries data; once
# beside no TAPI32 at all; then the session against an unload, beside the
# double. Prints PASS/FAIL lines like the other programs.
#   run-modem-tests.sh BUILD_WIN32_DIR
set -uo pipefail
build=$(cd "${1:?usage: run-modem-tests.sh BUILD_WIN32_DIR}" && pwd)
: "${WINEPREFIX:?run from run-wine-tests.sh, or set WINEPREFIX to a booted prefix}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}tapi32=n"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-modem.XXXXXX")
trap 'rm -rf "$work"; rm -f "$WINEPREFIX/dosdevices/com6"' EXIT

for dir in double missing; do
  mkdir "$work/$dir"
  cp "$build/QuillonWin32.dll" "$build/modem_wine_test.exe" "$work/$dir/"
done
cp "$build/tapi_double/tapi32.dll" "$build/quillon_unload_tests.exe" "$work/double/"

python3 - "$work" <<'PY'
import os, pty, select, subprocess, sys, tty
work = sys.argv[1]
master, slave = pty.openpty()
tty.setraw(slave)  # raw before Wine opens it
link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com6")
if os.path.lexists(link):
    os.remove(link)
os.symlink(os.ttyname(slave), link)
status = 0
for case, args in (("double", []), ("missing", ["missing"])):
    try:
        run = subprocess.run(["wine", "modem_wine_test.exe", *args], cwd=os.path.join(work, case),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, timeout=120)
        sys.stdout.write(run.stdout)
        if run.returncode != 0 and "FAIL " not in run.stdout:
            print(f"FAIL modem_wine_test {case} ended with status {run.returncode}")
        status |= run.returncode
    except subprocess.TimeoutExpired:
        print(f"FAIL modem_wine_test {case} timed out")
        status = 1
ready, _, _ = select.select([master], [], [], 1.0)
got = os.read(master, 64) if ready else b""
if b"ping" in got:
    print("PASS data over the call reached the call's port")
else:
    print(f"FAIL data over the call reached the call's port: got {got!r}")
    status = 1
sys.exit(status)
PY

# The session and the unload: one that finds no modem leaves nothing behind,
# one left running keeps the module until CloseTAPI.
for case in tapi-none tapi-left; do
  devices=
  [ "$case" = tapi-none ] && devices=0
  (cd "$work/double" && TAPI_DOUBLE_DEVICES=$devices timeout 60 wine quillon_unload_tests.exe "$case" "$case" \
    </dev/null >"$work/$case.log" 2>&1)
  status=$?
  cat "$work/$case.log"
  if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$work/$case.log"; then
    echo "FAIL quillon_unload_tests $case ended with status $status"
  fi
done
