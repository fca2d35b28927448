#!/usr/bin/env python3
"""Side-by-side transfers: the library's quillon tool against lrzsz and C-Kermit.

Every row sends the same random file over its own line simulator, with each
end a separate process, so that both ends' CPU time is taken the same way
(wait4). The simulator's trace (one line per read and write at either end)
gives the wall time on the line, the bytes per direction and the library's
reaction times. A ping-pong probe through a simulator set up the same way
measures the line's own turnaround, which goes into each protocol's bound.

Run through scripts/bench.sh; --help lists the options.
"""
import argparse
import concurrent.futures
import csv
import json
import os
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field, asdict

import bounds

# ---------------------------------------------------------------- cases


@dataclass(frozen=True)
class Case:
    name: str
    size: int
    baud: int  # 0: unthrottled
    latency_ms: int

    @property
    def throttled(self):
        return self.baud > 0


CASES = [
    Case("pty-1m", 1 << 20, 0, 0),
    Case("115200-256k", 256 << 10, 115200, 0),
    Case("9600-64k", 64 << 10, 9600, 0),
    Case("115200-256k-20ms", 256 << 10, 115200, 20),
]

PROTOCOLS = ["xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g", "zmodem", "kermit"]

# lrzsz command lines (PEERS.md); None where lrzsz has no such side.
LRZSZ_SEND = {
    "xmodem": ["sx", "-b", "data.bin"],
    "xmodem-crc": ["sx", "-b", "data.bin"],
    "xmodem-1k": ["sx", "-b", "-k", "data.bin"],
    "ymodem": ["sb", "-b", "-k", "data.bin"],
    "ymodem-g": ["sb", "-b", "-k", "data.bin"],
    # sz writes the whole file into the simulator's queue at once and then
    # waits for the closing ZRINIT only 10 s by default, less than a paced
    # line needs to drain; -t 1000 lets it wait 100 s (a give-up time only).
    "zmodem": ["sz", "-b", "-t", "1000", "data.bin"],
}
LRZSZ_RECEIVE = {
    "xmodem": ["rx", "-b", "data.bin"],
    "xmodem-crc": ["rx", "-b", "-c", "data.bin"],
    "xmodem-1k": ["rx", "-b", "-c", "data.bin"],
    "ymodem": ["rb", "-b", "-u", "-y"],
    "ymodem-g": None,  # rb cannot ask with 'G'
    "zmodem": ["rz", "-b", "-y"],
}
KERMIT_PROFILES = ["ck-default", "ck-win1"]

# Side names in the table.
LIB = "lib"
LRZSZ = "lrzsz"


@dataclass(frozen=True)
class Pairing:
    protocol: str
    sender: str  # lib, lrzsz, ck-default, ck-win1
    receiver: str

    @property
    def label(self):
        return f"{self.protocol} {self.sender}>{self.receiver}"

    def has_library(self):
        return LIB in (self.sender, self.receiver)


def pairings(protocol):
    """Library to peer, peer to library, library to itself, peer to itself."""
    if protocol == "kermit":
        rows = []
        for profile in KERMIT_PROFILES:
            rows += [Pairing(protocol, LIB, profile), Pairing(protocol, profile, LIB), Pairing(protocol, profile, profile)]
        rows.append(Pairing(protocol, LIB, LIB))
        return rows
    rows = []
    if LRZSZ_RECEIVE[protocol]:
        rows.append(Pairing(protocol, LIB, LRZSZ))
    rows.append(Pairing(protocol, LRZSZ, LIB))
    rows.append(Pairing(protocol, LIB, LIB))
    if LRZSZ_RECEIVE[protocol]:
        rows.append(Pairing(protocol, LRZSZ, LRZSZ))
    return rows


def reference(p):
    """The peer-against-itself row a row's time is compared with."""
    if p.sender == LIB or p.receiver == LIB:
        peers = [s for s in (p.sender, p.receiver) if s != LIB]
        if p.protocol == "kermit":
            profile = peers[0] if peers else "ck-win1"
            return Pairing(p.protocol, profile, profile)
        if LRZSZ_RECEIVE[p.protocol] is None:
            return None
        return Pairing(p.protocol, LRZSZ, LRZSZ)
    return None


# ---------------------------------------------------------------- processes


@dataclass
class Tools:
    linesim: str
    quillon: str
    keep_output: str  # the module preloaded into lrzsz


def spawn(argv, cwd, stdin, stdout, stderr, env=None):
    """A child in its own session, safe to start from any thread."""
    actions = [
        (os.POSIX_SPAWN_DUP2, stdin, 0),
        (os.POSIX_SPAWN_DUP2, stdout, 1),
        (os.POSIX_SPAWN_DUP2, stderr, 2),
    ]
    path = shutil.which(argv[0])
    if path is None:
        raise RuntimeError(f"{argv[0]} is not installed")
    # env -C: posix_spawn has no chdir of its own here; env execs in place,
    # so the pid (and its rusage) is the program's.
    full = ["/usr/bin/env", "-C", str(cwd), path] + list(argv[1:])
    return os.posix_spawn("/usr/bin/env", full, env or os.environ, file_actions=actions, setsid=True)


@dataclass
class Ended:
    status: int
    cpu: float  # user + system seconds


def reap(pids, deadline):
    """Waits for every pid until deadline (monotonic seconds); kills the rest."""
    done = {}
    while len(done) < len(pids):
        for pid in pids:
            if pid in done:
                continue
            got, status, usage = os.wait4(pid, os.WNOHANG)
            if got == pid:
                done[pid] = Ended(os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime)
        if len(done) < len(pids):
            if time.monotonic() > deadline:
                for pid in pids:
                    if pid not in done:
                        try:
                            os.killpg(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                deadline = float("inf")
            time.sleep(0.005)
    return [done[pid] for pid in pids]


class Line:
    """One line simulator with a trace, for one row or one probe."""

    def __init__(self, tools, case, workdir):
        self.trace = os.path.join(workdir, "line.trace")
        argv = [tools.linesim, "--trace", self.trace, "--stdin-eof-exit"]
        if case.baud:
            argv += ["--baud", str(case.baud)]
        if case.latency_ms:
            argv += ["--latency", str(case.latency_ms)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        names = self.proc.stdout.readline().split()
        if len(names) != 2:
            self.stop()
            raise RuntimeError("the line simulator did not start")
        self.ends = names  # e.g. pts/7 pts/8

    def device(self, i):
        return "/dev/" + self.ends[i]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def events(self):
        out = []
        with open(self.trace) as f:
            for line in f:
                t, side, kind, n = line.split()
                out.append((int(t), side, kind, int(n)))
        return out


def kermit_script(path, device, profile, send, speed):
    lines = [
        f"set line {device}", "set carrier-watch off", "set flow none",
        "set delay 0",  # otherwise C-Kermit waits a second before sending
        "set transfer display none", f"set speed {speed}", "set parity none",
    ]
    if profile == "ck-win1":
        lines += ["set window 1", "set block-check 1", "set send packet-length 94",
                  "set receive packet-length 94", "set attributes off", "set streaming off",
                  "set prefixing all"]
    # Its defaults include its own prefixing, which leaves some control
    # characters bare.
    lines += ["set file type binary", "set transfer mode manual",
              "set file names literal", "set file collision overwrite", "set receive pathnames relative",
              "set send timeout 5"]
    lines += ["set send pathnames relative", "msend data.bin"] if send else ["receive"]
    lines.append("exit 0")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class End:
    """One end of a row: how it is started and what it leaves to close."""

    def __init__(self, tools, side, protocol, sending, device, port, folder, log, speed):
        self.closers = []
        logfd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        self.closers.append(logfd)
        null = os.open("/dev/null", os.O_RDONLY)
        self.closers.append(null)
        if side == LIB:
            argv = [tools.quillon, "send" if sending else "receive", "--port", port, "-p", protocol,
                    "--baud", str(speed)]
            if sending:
                argv.append(os.path.join(folder, "data.bin"))
            else:
                argv += ["--dir", folder]
                if protocol.startswith("xmodem"):
                    argv += ["--as", "data.bin"]
            self.pid = spawn(argv, folder, null, logfd, logfd)
        elif side == LRZSZ:
            argv = (LRZSZ_SEND if sending else LRZSZ_RECEIVE)[protocol]
            # On the line's pty itself, like the library; the preloaded
            # module keeps its last bytes from being flushed away at exit.
            tty = os.open(device, os.O_RDWR | os.O_NOCTTY)
            self.closers.append(tty)
            env = dict(os.environ, LD_PRELOAD=tools.keep_output)
            self.pid = spawn(argv, folder, tty, tty, logfd, env)
        else:
            script = log + ".ksc"
            kermit_script(script, device, side, sending, speed)
            self.pid = spawn(["kermit", script, "-Y", "-B"], folder, null, logfd, logfd)

    def close(self):
        for fd in self.closers:
            os.close(fd)
        self.closers = []


# Which side must be listening before the other starts (PEERS.md).
def sender_first(protocol):
    return protocol in ("xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g")


@dataclass
class RunResult:
    ok: bool
    note: str = ""
    wall: float = 0.0
    data_bytes: int = 0  # line bytes in the data direction
    back_bytes: int = 0
    cpu_send: float = 0.0
    cpu_recv: float = 0.0
    reactions: list = field(default_factory=list)  # seconds, library ends


def deadline_seconds(case, pairing, data):
    """Three times what the protocol's bound allows, and some."""
    if not case.throttled:
        return 60
    bound = bounds.efficiency_bound(case, pairing, {}, data)
    return 3 * case.size / (bound * case.baud / 10) + 30


def reactions_at(events, side):
    """From the last byte delivered to an end to that end's next output."""
    gaps = []
    last_delivery = None
    for t, s, kind, _ in events:
        if s != side:
            continue
        if kind == "w":
            last_delivery = t
        elif last_delivery is not None:
            gaps.append((t - last_delivery) / 1e9)
            last_delivery = None
    return gaps


def run_row(tools, case, pairing, data, root):
    work = tempfile.mkdtemp(prefix="row-", dir=root)
    src = os.path.join(work, "from")
    dst = os.path.join(work, "to")
    os.mkdir(src)
    os.mkdir(dst)
    with open(os.path.join(src, "data.bin"), "wb") as f:
        f.write(data)
    speed = case.baud or 115200
    line = Line(tools, case, work)
    ends = []
    try:
        # The sender is on end A, the receiver on end B.
        sender = lambda: End(tools, pairing.sender, pairing.protocol, True, line.device(0), line.ends[0], src,
                             os.path.join(work, "send.log"), speed)
        receiver = lambda: End(tools, pairing.receiver, pairing.protocol, False, line.device(1), line.ends[1], dst,
                               os.path.join(work, "receive.log"), speed)
        first, second = (sender, receiver) if sender_first(pairing.protocol) else (receiver, sender)
        a = first()
        ends.append(a)
        time.sleep(0.3)
        opened = time.monotonic_ns()
        b = second()
        ends.append(b)
        send_end, recv_end = (a, b) if sender_first(pairing.protocol) else (b, a)
        deadline = time.monotonic() + deadline_seconds(case, pairing, data)
        send_done, recv_done = reap([send_end.pid, recv_end.pid], deadline)
    finally:
        for e in ends:
            e.close()
        line.stop()
    events = [e for e in line.events() if e[0] >= opened]
    result = RunResult(ok=False, cpu_send=send_done.cpu, cpu_recv=recv_done.cpu)
    got = os.path.join(dst, "data.bin")
    if send_done.status != 0 or recv_done.status != 0:
        result.note = f"exit {send_done.status}/{recv_done.status}"
    elif not os.path.exists(got) or open(got, "rb").read() != data:
        result.note = "file differs"
    elif not events:
        result.note = "no trace"
    else:
        result.ok = True
        result.wall = (events[-1][0] - events[0][0]) / 1e9
        result.data_bytes = sum(n for _, s, k, n in events if s == "A" and k == "r")
        result.back_bytes = sum(n for _, s, k, n in events if s == "B" and k == "r")
        if pairing.sender == LIB:
            result.reactions += reactions_at(events, "A")
        if pairing.receiver == LIB:
            result.reactions += reactions_at(events, "B")
    if result.ok:
        shutil.rmtree(work, ignore_errors=True)
    else:
        result.note += f" (kept {work})"
    return result


# ---------------------------------------------------------------- probes

PROBE_SIZES = [(133, 1), (1029, 1), (96, 6), (3200, 21)]


def set_raw(fd):
    import termios
    import tty
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[2] |= termios.CLOCAL
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def read_exactly(fd, n):
    got = 0
    while got < n:
        got += len(os.read(fd, n - got))


def probe_case(tools, case, root):
    """Round trips through the simulator: seconds above the line's own time."""
    work = tempfile.mkdtemp(prefix="probe-", dir=root)
    line = Line(tools, case, work)
    result = {}
    try:
        a = os.open(line.device(0), os.O_RDWR | os.O_NOCTTY)
        b = os.open(line.device(1), os.O_RDWR | os.O_NOCTTY)
        set_raw(a)
        set_raw(b)
        rate = case.baud / 10 if case.throttled else float("inf")
        for out, back in PROBE_SIZES:
            line_time = (out + back) / rate + 2 * case.latency_ms / 1000
            rounds = max(5, min(60, int(4 / line_time))) if line_time > 0 else 60
            block, answer = bytes(out), bytes(back)
            samples = []
            for _ in range(rounds):
                t0 = time.monotonic()
                os.write(a, block)
                read_exactly(b, out)
                os.write(b, answer)
                read_exactly(a, back)
                samples.append(time.monotonic() - t0 - line_time)
            result[f"{out}+{back}"] = statistics.median(samples)
        os.close(a)
        os.close(b)
    finally:
        line.stop()
        shutil.rmtree(work, ignore_errors=True)
    return result


def idle_probe(tools, protocol, seconds, root):
    """CPU share of a library receiver on a line where nobody answers."""
    work = tempfile.mkdtemp(prefix="idle-", dir=root)
    line = Line(tools, Case("idle", 0, 0, 0), work)
    try:
        end = End(tools, LIB, protocol, False, line.device(1), line.ends[1], work, os.path.join(work, "idle.log"),
                  115200)
        start = time.monotonic()
        time.sleep(seconds)
        os.killpg(end.pid, signal.SIGINT)
        (done,) = reap([end.pid], time.monotonic() + 10)
        elapsed = time.monotonic() - start
        end.close()
    finally:
        line.stop()
        shutil.rmtree(work, ignore_errors=True)
    return done.cpu / elapsed


# ---------------------------------------------------------------- figures


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio(a, b):
    return a / b if a is not None and b else None


def summarise(case, pairing, runs, turnaround, data):
    good = [r for r in runs if r.ok]
    mib = case.size / (1 << 20)
    row = {
        "case": case.name, "protocol": pairing.protocol, "sender": pairing.sender, "receiver": pairing.receiver,
        "runs": len(runs), "ok": len(good), "notes": "; ".join(r.note for r in runs if not r.ok),
        "wall_s": median([r.wall for r in good]),
        "data_bytes": median([r.data_bytes for r in good]),
        "line_bytes": median([r.data_bytes + r.back_bytes for r in good]),
        "cpu_send_s_per_mib": median([r.cpu_send / mib for r in good]),
        "cpu_recv_s_per_mib": median([r.cpu_recv / mib for r in good]),
        "reaction_ms": None,
    }
    row["bytes_per_s"] = case.size / row["wall_s"] if row["wall_s"] else None
    row["efficiency"] = row["bytes_per_s"] / (case.baud / 10) if case.throttled and row["bytes_per_s"] else None
    row["bound"] = bounds.efficiency_bound(case, pairing, turnaround, data) if case.throttled else None
    if pairing.has_library():
        per_run = [median([g * 1000 for g in r.reactions]) for r in good if r.reactions]
        row["reaction_ms"] = median(per_run)
    return row


def line_bytes(row):
    """Both directions; rows read back from before the count was kept have the data direction only."""
    return row.get("line_bytes") or row.get("data_bytes")


def wire_costs_more(row, peer):
    """The row's wire format needs more line bytes than the peer's own (by more than noise)."""
    return bool(peer) and line_bytes(row) > 1.02 * line_bytes(peer)


def add_ratios(report):
    """Time and CPU against the peer's own row, and the unpaced floor."""
    rows = report["rows"]
    cases = {c["name"]: Case(**c) for c in report["cases"]}
    by_key = {(r["case"], r["protocol"], r["sender"], r["receiver"]): r for r in rows}
    for r in rows:
        p = Pairing(r["protocol"], r["sender"], r["receiver"])
        r["time_ratio"] = r["cpu_ratio"] = r["cpu_byte_ratio"] = None
        ref = reference(p)
        if ref is None:
            continue
        peer = by_key.get((r["case"], ref.protocol, ref.sender, ref.receiver))
        if peer is None:
            continue
        r["time_ratio"] = ratio(r["wall_s"], peer["wall_s"])
        if p.sender == LIB and p.receiver == LIB:
            lib = (r["cpu_send_s_per_mib"] or 0) + (r["cpu_recv_s_per_mib"] or 0)
            other = (peer["cpu_send_s_per_mib"] or 0) + (peer["cpu_recv_s_per_mib"] or 0)
        elif p.sender == LIB:
            lib, other = r["cpu_send_s_per_mib"], r["cpu_recv_s_per_mib"]
        else:
            lib, other = r["cpu_recv_s_per_mib"], r["cpu_send_s_per_mib"]
        # Against the same role played by the peer in its own row.
        if p.sender == LIB and p.receiver != LIB:
            other = peer["cpu_send_s_per_mib"]
        elif p.receiver == LIB and p.sender != LIB:
            other = peer["cpu_recv_s_per_mib"]
        r["cpu_ratio"] = ratio(lib, other)
        # The same per byte on the line: where the row's wire format needs
        # more bytes than the peer's own (escaping, prefixing, short packets),
        # this is the CPU the library spends on what it has to carry.
        line, peer_line = line_bytes(r), line_bytes(peer)
        if r["cpu_ratio"] is not None and line and peer_line:
            r["cpu_byte_ratio"] = r["cpu_ratio"] * peer_line / line
        case = cases.get(r["case"])
        r["floor_s"] = None
        if case and not case.throttled and p.protocol == "zmodem":
            r["floor_s"] = bounds.unpaced_zmodem_floor(p, case.size, r["data_bytes"], peer["wall_s"],
                                                       peer["data_bytes"], report["turnaround"].get(case.name, {}))


COLUMNS = [
    ("case", "case", "{}"), ("protocol", "protocol", "{}"), ("sender", "sender", "{}"),
    ("receiver", "receiver", "{}"), ("wall_s", "wall s", "{:.3f}"), ("bytes_per_s", "B/s", "{:.0f}"),
    ("efficiency", "eff", "{:.3f}"), ("bound", "bound", "{:.3f}"), ("time_ratio", "t lib/peer", "{:.2f}"), ("floor_s", "floor s", "{:.3f}"),
    ("cpu_send_s_per_mib", "cpu snd s/MiB", "{:.3f}"), ("cpu_recv_s_per_mib", "cpu rcv s/MiB", "{:.3f}"),
    ("cpu_ratio", "cpu lib/peer", "{:.2f}"), ("cpu_byte_ratio", "cpu/B lib/peer", "{:.2f}"),
    ("reaction_ms", "react ms", "{:.2f}"), ("ok", "ok", "{}"),
]


def cell(row, key, fmt):
    value = row.get(key)
    return "-" if value is None else fmt.format(value)


def table_text(report):
    rows = report["rows"]
    head = [title for _, title, _ in COLUMNS]
    body = [[cell(r, k, f) for k, _, f in COLUMNS] for r in rows]
    widths = [max(len(x) for x in col) for col in zip(head, *body)]
    fmt = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    lines = [f"Side-by-side transfers, median of {report['runs']} run(s) per row; {report['machine']['summary']}",
             fmt(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += [fmt(b) for b in body]
    lines.append("")
    lines.append("Line turnaround (probe, ms above line time): " + "; ".join(
        f"{c}: " + ", ".join(f"{k} {v * 1000:.2f}" for k, v in p.items()) for c, p in report["turnaround"].items()))
    if report["idle"]:
        lines.append("Idle library receiver, share of a core: " + ", ".join(
            f"{k} {v * 100:.2f}%" for k, v in report["idle"].items()))
    return "\n".join(lines)


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    uname = platform.uname()
    cores = os.cpu_count()
    return {"cpu": model, "cores": cores, "kernel": f"{uname.system} {uname.release}",
            "summary": f"{model}, {cores} cores, {uname.system} {uname.release}"}


# ---------------------------------------------------------------- targets


def check(report):
    """Each target of the table that is missed, with its figure and bound."""
    misses = []
    by_key = {(r["case"], r["protocol"], r["sender"], r["receiver"]): r for r in report["rows"]}
    for r in report["rows"]:
        if not (LIB in (r["sender"], r["receiver"])):
            continue
        name = f"{r['case']} {r['protocol']} {r['sender']}>{r['receiver']}"
        if r["ok"] < r["runs"]:
            misses.append(f"{name}: {r['runs'] - r['ok']} of {r['runs']} runs failed ({r['notes']})")
        throttled = r["efficiency"] is not None
        if throttled and r["time_ratio"] is not None and r["time_ratio"] > 1.0:
            misses.append(f"{name}: efficiency below the peer's: time ratio {r['time_ratio']:.3f} > 1.00")
        if throttled and r["bound"] and r["efficiency"] < 0.97 * r["bound"]:
            text = (f"{name}: efficiency {r['efficiency']:.3f} more than 3% below the bound {r['bound']:.3f}"
                    f" ({r['efficiency'] / r['bound'] * 100:.1f}% of it)")
            ref = reference(Pairing(r["protocol"], r["sender"], r["receiver"]))
            peer = by_key.get((r["case"], ref.protocol, ref.sender, ref.receiver)) if ref else None
            if peer and peer["efficiency"] and peer["bound"]:
                text += f"; the peer against itself: {peer['efficiency'] / peer['bound'] * 100:.1f}% of its bound"
            misses.append(text)
        if not throttled and r["protocol"] == "zmodem" and r["time_ratio"] is not None and r["time_ratio"] > 1.0:
            floor = r.get("floor_s")
            if floor is None or r["wall_s"] > 1.03 * floor:
                text = f"{name}: unthrottled ZModem slower than lrzsz: time ratio {r['time_ratio']:.3f}"
                if floor:
                    text += f", {r['wall_s'] / floor * 100:.0f}% of the floor its wire format sets"
                misses.append(text)
        if r["cpu_ratio"] is not None and r["cpu_ratio"] > 1.0:
            ref = reference(Pairing(r["protocol"], r["sender"], r["receiver"]))
            peer = by_key.get((r["case"], ref.protocol, ref.sender, ref.receiver)) if ref else None
            byte_ratio = r.get("cpu_byte_ratio")
            # Where the wire format sets the bytes, the bound is the peer's CPU per line byte.
            capped = wire_costs_more(r, peer) and byte_ratio is not None
            if not capped or byte_ratio > 1.0:
                text = f"{name}: CPU per MiB above the peer's: ratio {r['cpu_ratio']:.2f}"
                if capped:
                    text += (f"; per line byte {byte_ratio:.2f} ({line_bytes(r) / line_bytes(peer):.2f} times"
                             " the peer's line bytes)")
                misses.append(text)
        if r["reaction_ms"] is not None and r["reaction_ms"] >= 1.0:
            misses.append(f"{name}: median reaction {r['reaction_ms']:.2f} ms, target under 1 ms")
    for protocol, share in report["idle"].items():
        if share >= 0.01:
            misses.append(f"idle {protocol} receiver: {share * 100:.2f}% of a core, target under 1%")
    return misses


# ---------------------------------------------------------------- main


def parse_args(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(os.path.dirname(here), "build", "native")
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3, help="runs per row; each figure is their median (default 3)")
    ap.add_argument("--case", action="append", choices=[c.name for c in CASES], help="only this case (repeatable)")
    ap.add_argument("--protocol", action="append", choices=PROTOCOLS, help="only this protocol (repeatable)")
    ap.add_argument("--size", type=int, help="file size in bytes instead of each case's own (quick runs)")
    ap.add_argument("--parallel", type=int, default=16, help="throttled rows run at once (default 16)")
    ap.add_argument("--idle-seconds", type=float, default=10.0, help="length of the idle probe; 0 skips it")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(here), "build", "bench"),
                    help="folder for table.txt, results.csv and results.json")
    ap.add_argument("--check", action="store_true", help="list every target the table misses")
    ap.add_argument("--update", action="store_true",
                    help="keep the other rows of the results.json in --out; replace only the rows run now")
    ap.add_argument("--from-json", help="print (and --check) a results.json from an earlier run instead of running")
    ap.add_argument("--linesim", default=os.path.join(build, "tools", "linesim", "linesim"))
    ap.add_argument("--quillon", default=os.path.join(build, "quillon"))
    ap.add_argument("--keep-output", default=os.path.join(build, "bench", "quillon_keep_output.so"))
    return ap.parse_args(argv)


def write_outputs(report, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(report, f, indent=1)
    keys = [k for k, _, _ in COLUMNS] + ["data_bytes", "line_bytes", "runs", "notes"]
    with open(os.path.join(out, "results.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
        w.writeheader()
        for r in report["rows"]:
            w.writerow(r)
    with open(os.path.join(out, "table.txt"), "w") as f:
        f.write(table_text(report) + "\n")


def case_data(size):
    """The case's random file: the same bytes in every run and every row."""
    return random.Random(f"quillon-{size}").randbytes(size)


def rebound(report):
    """Each row's bound again, from the report's own probe: an earlier run
    read back gets the bounds of the bounds.py of today."""
    cases = {c["name"]: Case(**c) for c in report["cases"]}
    data = {}
    for r in report["rows"]:
        case = cases.get(r["case"])
        if case is None or not case.throttled:
            continue
        if case.size not in data:
            data[case.size] = case_data(case.size)
        pairing = Pairing(r["protocol"], r["sender"], r["receiver"])
        r["bound"] = bounds.efficiency_bound(case, pairing, report["turnaround"].get(case.name, {}), data[case.size])


def run_all(args):
    tools = Tools(args.linesim, args.quillon, args.keep_output)
    for path in (tools.linesim, tools.quillon, tools.keep_output):
        if not os.access(path, os.X_OK):
            sys.exit(f"sidebyside: {path} is missing; build the native preset first")
    cases = [c for c in CASES if not args.case or c.name in args.case]
    if args.size:
        cases = [Case(c.name, args.size, c.baud, c.latency_ms) for c in cases]
    protocols = [p for p in PROTOCOLS if not args.protocol or p in args.protocol]
    root = tempfile.mkdtemp(prefix="quillon-sidebyside-")
    files = {c.name: case_data(c.size) for c in cases}
    jobs = [(c, p) for c in cases for proto in protocols for p in pairings(proto)]
    results = {(c.name, p): [] for c, p in jobs}

    def progress(c, p, r):
        state = "ok" if r.ok else "FAILED " + r.note
        print(f"  {c.name:18} {p.label:32} {r.wall:7.2f} s {state}", flush=True)

    # Unthrottled rows alone, one after another; the paced ones are
    # line-bound and run side by side, each on its own simulator.
    # The unpaced line's probe runs alone too, before its rows.
    turnaround = {c.name: probe_case(tools, c, root) for c in cases if not c.throttled}
    for c, p in jobs:
        if not c.throttled:
            for _ in range(args.runs):
                r = run_row(tools, c, p, files[c.name], root)
                results[(c.name, p)].append(r)
                progress(c, p, r)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.parallel)) as pool:
        probes = {c.name: pool.submit(probe_case, tools, c, root) for c in cases if c.throttled}
        futures = {}
        for _ in range(args.runs):
            for c, p in jobs:
                if c.throttled:
                    futures[pool.submit(run_row, tools, c, p, files[c.name], root)] = (c, p)
        for f in concurrent.futures.as_completed(futures):
            c, p = futures[f]
            results[(c.name, p)].append(f.result())
            progress(c, p, f.result())
        for name, f in probes.items():
            turnaround[name] = f.result()
    idle = {}
    if args.idle_seconds > 0:
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            waits = {proto: pool.submit(idle_probe, tools, proto, args.idle_seconds, root)
                     for proto in ("xmodem-crc", "zmodem", "kermit")}
            idle = {proto: f.result() for proto, f in waits.items()}
    if all(r.ok for runs in results.values() for r in runs):
        shutil.rmtree(root, ignore_errors=True)
    rows = [summarise(c, p, results[(c.name, p)], turnaround.get(c.name, {}), files[c.name]) for c, p in jobs]
    report = {"machine": machine(), "runs": args.runs, "cases": [asdict(c) for c in cases],
              "turnaround": turnaround, "idle": idle, "rows": rows}
    add_ratios(report)
    return report


def merged(path, new):
    """An earlier run's report with the rows just run put in their place."""
    with open(path) as f:
        old = json.load(f)
    if old["runs"] != new["runs"]:
        sys.exit(f"sidebyside: {path} has {old['runs']} runs per row, this run {new['runs']}")
    key = lambda r: (r["case"], r["protocol"], r["sender"], r["receiver"])
    fresh = {key(r): r for r in new["rows"]}
    rows = [fresh.pop(key(r), r) for r in old["rows"]] + list(fresh.values())
    old["rows"] = rows
    names = {c["name"] for c in old["cases"]}
    old["cases"] += [c for c in new["cases"] if c["name"] not in names]
    old["turnaround"].update(new["turnaround"])
    old["idle"].update(new["idle"])
    old["machine"] = new["machine"]
    add_ratios(old)
    return old


def main(argv):
    args = parse_args(argv)
    if args.from_json:
        with open(args.from_json) as f:
            report = json.load(f)
        rebound(report)
        add_ratios(report)
    else:
        report = run_all(args)
        if args.update:
            report = merged(os.path.join(args.out, "results.json"), report)
        write_outputs(report, args.out)
    print(table_text(report))
    if not args.from_json:
        print(f"\nWritten: {args.out}/table.txt, results.csv, results.json")
    if args.check:
        misses = check(report)
        print(f"\nTargets missed: {len(misses)}" if misses else "\nEvery target is met.")
        for m in misses:
            print("  " + m)
    failed = sum(r["runs"] - r["ok"] for r in report["rows"])
    return 1 if failed and not args.from_json else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
