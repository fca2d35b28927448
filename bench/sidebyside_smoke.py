#!/usr/bin/env python3
"""The side-by-side harness on one tiny case, read back from its outputs.

Runs a small file over a paced line for one stop-and-wait protocol and
ZModem (every row: library and peer each way, each against itself), then
checks that the table, the CSV and the JSON carry those rows with figures
that make sense: complete runs, times and rates that agree with the file
size, efficiencies under 1 and at most a little over their bound, CPU
times present and the line probe and idle probe filled in.
"""
import argparse
import csv
import json
import os
import subprocess
import sys

SIZE = 8192
CASE = "115200-256k"
PROTOCOLS = ["xmodem-1k", "zmodem"]
EXPECTED = {
    "xmodem-1k": {("lib", "lrzsz"), ("lrzsz", "lib"), ("lib", "lib"), ("lrzsz", "lrzsz")},
    "zmodem": {("lib", "lrzsz"), ("lrzsz", "lib"), ("lib", "lib"), ("lrzsz", "lrzsz")},
}


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--linesim")
    ap.add_argument("--quillon")
    ap.add_argument("--keep-output", dest="keep_output")
    args = ap.parse_args()
    argv = [sys.executable, args.harness, "--case", CASE, "--size", str(SIZE), "--runs", "1",
            "--idle-seconds", "2", "--out", args.out, "--check"]
    for tool in ("linesim", "quillon", "keep_output"):
        if getattr(args, tool):
            argv += ["--" + tool.replace("_", "-"), getattr(args, tool)]
    for p in PROTOCOLS:
        argv += ["--protocol", p]
    run = subprocess.run(argv, capture_output=True, text=True, timeout=500)
    print(run.stdout)
    print(run.stderr, file=sys.stderr)
    if run.returncode != 0:
        fail(f"the harness exited with {run.returncode}")

    with open(os.path.join(args.out, "results.json")) as f:
        report = json.load(f)
    with open(os.path.join(args.out, "results.csv")) as f:
        csv_rows = list(csv.DictReader(f))
    with open(os.path.join(args.out, "table.txt")) as f:
        table = f.read()

    rows = report["rows"]
    got = {}
    for r in rows:
        got.setdefault(r["protocol"], set()).add((r["sender"], r["receiver"]))
    if got != EXPECTED:
        fail(f"rows {got}, expected {EXPECTED}")
    if len(csv_rows) != len(rows):
        fail(f"{len(csv_rows)} CSV rows for {len(rows)} in the JSON")
    if report["runs"] != 1 or "median of 1 run" not in table:
        fail("the table does not say how many runs each figure is the median of")
    if report["machine"]["summary"] not in table:
        fail("the table does not name the machine")

    rate = 115200 / 10
    for r, c in zip(rows, csv_rows):
        name = f"{r['protocol']} {r['sender']}>{r['receiver']}"
        if r["ok"] != 1:
            fail(f"{name}: the run failed: {r['notes']}")
        if (c["protocol"], c["sender"], c["receiver"]) != (r["protocol"], r["sender"], r["receiver"]):
            fail(f"{name}: the CSV row is {c['protocol']} {c['sender']}>{c['receiver']}")
        # The line cannot carry the file in less than its own time.
        if not SIZE / rate <= r["wall_s"] < 30:
            fail(f"{name}: wall {r['wall_s']} s for {SIZE} bytes at 115200")
        if abs(r["bytes_per_s"] * r["wall_s"] - SIZE) > 1:
            fail(f"{name}: rate {r['bytes_per_s']} does not match {SIZE} bytes in {r['wall_s']} s")
        if abs(r["efficiency"] - r["bytes_per_s"] / rate) > 1e-9 or not 0.1 < r["efficiency"] < 1.0:
            fail(f"{name}: efficiency {r['efficiency']}")
        if not 0.1 < r["bound"] <= 1.0 or r["efficiency"] > r["bound"] * 1.03:
            fail(f"{name}: efficiency {r['efficiency']} against bound {r['bound']}")
        if r["data_bytes"] < SIZE:
            fail(f"{name}: {r['data_bytes']} bytes on the line for a {SIZE}-byte file")
        for side in ("cpu_send_s_per_mib", "cpu_recv_s_per_mib"):
            if not r[side] or r[side] <= 0:
                fail(f"{name}: no CPU figure {side}")
        has_library = "lib" in (r["sender"], r["receiver"])
        if has_library != (r["reaction_ms"] is not None):
            fail(f"{name}: reaction {r['reaction_ms']} for a row {'with' if has_library else 'without'} the library")
        if has_library and not 0 < r["reaction_ms"] < 100:
            fail(f"{name}: reaction {r['reaction_ms']} ms")
        if has_library and (r["time_ratio"] is None or r["cpu_ratio"] is None):
            fail(f"{name}: no ratio against the peer's own row")
        if float(c["wall_s"]) != r["wall_s"]:
            fail(f"{name}: CSV wall {c['wall_s']} against JSON {r['wall_s']}")
        if f"| {r['protocol']}" not in table:
            fail(f"{name}: not in the table")
    probe = report["turnaround"].get(CASE, {})
    if not probe or not all(0 <= v < 0.05 for v in probe.values()):
        fail(f"line probe {probe}")
    if set(report["idle"]) != {"xmodem-crc", "zmodem", "kermit"} or not all(0 <= v < 1 for v in report["idle"].values()):
        fail(f"idle probe {report['idle']}")
    if "Targets missed" not in run.stdout and "Every target is met" not in run.stdout:
        fail("--check printed no verdict")
    print(f"ok: {len(rows)} rows in table, CSV and JSON")


if __name__ == "__main__":
    main()
