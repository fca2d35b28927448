#!/usr/bin/env python3
"""The Wine side of the side-by-side harness on one tiny case, so that it
cannot rot: ZModem each way and DLL to DLL on the unpaced line for one DLL
(x86 or x64), each beside the native library's row, the Win32 echo and the
idle DLL receivers; the JSON and the table are read back and checked.
Prints PASS/FAIL lines.

Usage: sidebyside_wine_smoke.py --out DIR --wine-arch x86|x64 --windows-build DIR
           [--wine-prefix PREFIX] [sidebyside.py options...]
(the prefix, of the DLL's kind, is copied for the rows)
"""
import argparse
import json
import os
import subprocess
import sys

SIZE = 16384
CASE = "pty-1m"
DLL = {"x86": "dll", "x64": "dll64"}
failed = 0


def check(ok, name, detail=""):
    global failed
    if ok:
        print(f"PASS bench smoke: {name}", flush=True)
    else:
        failed += 1
        print(f"FAIL bench smoke: {name}: {detail}", flush=True)
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--wine-arch", required=True, choices=list(DLL))
    ap.add_argument("--windows-build", required=True)
    ap.add_argument("--wine-prefix")
    args, rest = ap.parse_known_args()
    here = os.path.dirname(os.path.abspath(__file__))
    x64 = args.wine_arch == "x64"
    rest += ["--win64-build" if x64 else "--win32-build", args.windows_build]
    if args.wine_prefix:
        rest += ["--wine64-prefix" if x64 else "--wine-prefix", args.wine_prefix]
    argv = [sys.executable, os.path.join(here, "sidebyside.py"), "--wine", "--wine-arch", args.wine_arch,
            "--case", CASE, "--size", str(SIZE), "--protocol", "zmodem", "--runs", "1", "--idle-seconds", "2",
            "--out", args.out, "--check"] + rest
    dll = DLL[args.wine_arch]
    expected_rows = {("lib", "lrzsz"), ("lrzsz", "lib"), ("lib", "lib"), (dll, "lrzsz"), ("lrzsz", dll), (dll, dll)}
    run = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    if not check(run.returncode == 0, "the harness runs the DLL rows", f"exit {run.returncode}\n{run.stdout}\n{run.stderr}"):
        return 1
    with open(os.path.join(args.out, "results.json")) as f:
        report = json.load(f)
    with open(os.path.join(args.out, "table.txt")) as f:
        table = f.read()
    rows = {(r["sender"], r["receiver"]): r for r in report["rows"]}
    windows = table[table.find("The DLL under Wine"):]
    cells = {tuple(c.strip() for c in line.split("|")[1:5]) for line in windows.splitlines() if line.startswith("|")}
    check(set(rows) == expected_rows, f"every ZModem row is there, the {args.wine_arch} DLL's beside the library's",
          f"{sorted(rows)}")
    for sides, r in rows.items():
        name = f"{sides[0]}>{sides[1]}"
        check(r["ok"] == 1 and 0 < r["wall_s"] < 30 and r["data_bytes"] >= SIZE,
              f"{name} moved the file", f"ok {r['ok']}, wall {r['wall_s']}, {r['data_bytes']} bytes, {r['notes']}")
        if dll in sides:
            wanted = ("speed_ratio", "slowest_ratio", "reaction_ms", "reaction_echo_ratio", "cpu_library_s_per_mib",
                      "cpu_server_s_per_mib", "native_cpu_s_per_mib")
            missing = [k for k in wanted if r.get(k) is None or r[k] < 0]
            check(not missing and r["reaction_ms"] < 100, f"{name} has its figures against the native row",
                  f"missing {missing}, reaction {r.get('reaction_ms')}")
            check((CASE, "zmodem") + sides in cells, f"{name} is in the Windows table")
    wine = report.get("wine") or {}
    arches = wine.get("arch", {})
    check(set(arches) == {args.wine_arch}, f"the Wine figures are the {args.wine_arch} DLL's", f"{sorted(arches)}")
    figures = arches.get(args.wine_arch, {})
    cpu, server = figures.get("start_cost", (0, 0))
    check(0 < cpu < 5 and 0 <= server < 5, "the start-up cost is measured", f"{cpu}, {server}")
    echo = figures.get("echo", {}).get(CASE, {})
    native = wine.get("native_echo", {}).get(CASE, {})
    check(len(echo.get("rtt", {})) == 4 and all(0 <= v < 0.05 for v in echo["rtt"].values()) and
          echo.get("turnaround") is not None and len(native.get("rtt", {})) == 4,
          "the Win32 echo and the Linux echo give their round trips", f"{echo} / {native}")
    idle = figures.get("idle", {})
    check(set(idle) == {"xmodem-crc", "zmodem", "kermit"} and all(0 <= a < 1 and 0 <= b < 1 for a, b in idle.values()),
          "the idle DLL receivers are measured", f"{idle}")
    check("Targets missed" in run.stdout or "Every target is met" in run.stdout, "--check gives its verdict")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
