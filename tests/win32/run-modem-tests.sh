#!/usr/bin/env bash
# Runs the telephony test under Wine: once with the TAPI32 double next to
# the program (COM6 mapped to a pty, so a connected call's port carries
# data), once where no TAPI32 can be loaded at all.
#   run-modem-tests.sh BUILD_DIR WINEPREFIX
set -euo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX=$2 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="tapi32=n"
work=$(mktemp -d)
trap 'rm -rf "$work"; rm -f "$WINEPREFIX/dosdevices/com6"' EXIT

mkdir "$work/double" "$work/missing"
for dir in double missing; do
  cp "$build/QuillonWin32.dll" "$build/tests/win32/modem_wine_test.exe" "$work/$dir/"
done
cp "$build/tests/win32/tapi_double/tapi32.dll" "$work/double/"

# A pty for COM6, raw before Wine opens it; the test writes "ping" to it.
python3 - "$work" <<'PY'
import os, pty, subprocess, sys, tty, select
work = sys.argv[1]
master, slave = pty.openpty()
tty.setraw(slave)
link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com6")
if os.path.lexists(link):
    os.remove(link)
os.symlink(os.ttyname(slave), link)
status = 0
for case, args in (("double", []), ("missing", ["missing"])):
    run = subprocess.run(["wine", "modem_wine_test.exe", *args], cwd=os.path.join(work, case),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    sys.stdout.write(run.stdout)
    status |= run.returncode
ready, _, _ = select.select([master], [], [], 1.0)
got = os.read(master, 64) if ready else b""
if b"ping" not in got:
    print("FAIL: no data reached the call's port")
    status = 1
sys.exit(status)
PY
