#!/usr/bin/env python3
"""Side-by-side transfers: the library's quillon tool against lrzsz and C-Kermit.

Every row sends the same random file over its own line simulator, with each
end a separate process, so that both ends' CPU time is taken the same way
(wait4). The simulator's trace (one line per read and write at either end)
gives the wall time on the line, the bytes per direction and the library's
reaction times. A ping-pong probe through a simulator set up the same way
measures the line's own turnaround, which goes into each protocol's bound.

With --wine the DLL joins in, the 32-bit one (x86, under 32-bit Wine) and
the 64-bit one (x64, under 64-bit Wine): driven by a Windows program under
Wine over COM ports mapped to the simulator's ends (winebench.py), each row
beside the same row with the native library, in the same run; a plain Win32
echo of each kind shows what Wine costs per round trip.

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
import winebench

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
    # A fast USB adapter's speed, where each turn of the line costs the most.
    Case("921600-1m", 1 << 20, 921600, 0),
]
DEFAULT_CASES = ["pty-1m", "115200-256k", "9600-64k", "115200-256k-20ms"]
WINE_CASES = ["pty-1m", "115200-256k", "921600-1m"]

PROTOCOLS = ["xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g", "zmodem", "kermit"]
WINE_PROTOCOLS = ["xmodem-1k", "ymodem", "ymodem-g", "zmodem", "kermit"]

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
DLL = "dll"  # the library as the 32-bit Windows DLL, under 32-bit Wine
DLL64 = "dll64"  # the 64-bit DLL, under 64-bit Wine
LRZSZ = "lrzsz"
# Each DLL side and its architecture.
DLL_ARCH = {DLL: "x86", DLL64: "x64"}
ARCH_DLL = {arch: side for side, arch in DLL_ARCH.items()}


def is_library(side):
    return side == LIB or side in DLL_ARCH


@dataclass(frozen=True)
class Pairing:
    protocol: str
    sender: str  # lib, lrzsz, ck-default, ck-win1
    receiver: str

    @property
    def label(self):
        return f"{self.protocol} {self.sender}>{self.receiver}"

    def has_library(self):
        return is_library(self.sender) or is_library(self.receiver)

    def dll_side(self):
        """The row's DLL (each row has one kind at most), or None."""
        return next((s for s in (self.sender, self.receiver) if s in DLL_ARCH), None)

    def has_dll(self):
        return self.dll_side() is not None

    def native(self):
        """The same row with the native library in place of the DLL."""
        swap = lambda side: LIB if side in DLL_ARCH else side
        return Pairing(self.protocol, swap(self.sender), swap(self.receiver))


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


def wine_pairings(protocol, arches=("x86", "x64")):
    """The DLL of each architecture each way against the peers and against
    itself, each beside the native library's same row."""
    native = [p for p in pairings(protocol) if p.has_library()]
    rows = list(native)
    for arch in arches:
        dll = ARCH_DLL[arch]
        rows += [Pairing(p.protocol, dll if p.sender == LIB else p.sender, dll if p.receiver == LIB else p.receiver)
                 for p in native]
    return rows


def reference(p):
    """The peer-against-itself row a row's time is compared with."""
    if p.has_dll():
        return None  # compared with the native library's row instead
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

    def __init__(self, tools, side, protocol, sending, device, port, folder, log, speed, wine=None):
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
        elif side in DLL_ARCH:
            # The Windows program in the row's Wine prefix, COM1 or COM2 mapped
            # to this end of the line.
            pool, slot = wine
            com = "COM1" if sending else "COM2"
            slot.map(com, device)
            code = winebench.PROTOCOL_CODES[protocol]
            if sending:
                args = ["send", code, com, speed, winebench.windows_path(os.path.join(folder, "data.bin"))]
            else:
                args = ["receive", code, com, speed, winebench.windows_path(folder)]
                if protocol in winebench.SINGLE_FILE:
                    args.append("data.bin")
            self.pid = spawn(pool.argv(*args), pool.build, null, logfd, logfd, slot.env)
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
    cpu_server: float = 0.0  # the row's Wine server, when a DLL end runs
    reactions: list = field(default_factory=list)  # seconds, library ends


def deadline_seconds(case, pairing, data):
    """Three times what the protocol's bound allows, and some."""
    if not case.throttled:
        return 60
    bound = bounds.efficiency_bound(case, pairing.native(), {}, data)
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


def run_row(tools, case, pairing, data, root, wine=None):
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
    # A row with the DLL has a Wine prefix of its kind to itself while it runs.
    wine = wine[pairing.dll_side()] if pairing.has_dll() else None
    slot = wine.acquire() if wine else None
    server_before = slot.server_cpu() if slot else 0.0
    try:
        # The sender is on end A, the receiver on end B.
        sender = lambda: End(tools, pairing.sender, pairing.protocol, True, line.device(0), line.ends[0], src,
                             os.path.join(work, "send.log"), speed, (wine, slot))
        receiver = lambda: End(tools, pairing.receiver, pairing.protocol, False, line.device(1), line.ends[1], dst,
                               os.path.join(work, "receive.log"), speed, (wine, slot))
        sender_starts = sender_first(pairing.protocol)
        first, second = (sender, receiver) if sender_starts else (receiver, sender)
        a = first()
        ends.append(a)
        # Wine takes longer to start a program than Linux does.
        time.sleep(1.0 if (pairing.sender if sender_starts else pairing.receiver) in DLL_ARCH else 0.3)
        opened = time.monotonic_ns()
        b = second()
        ends.append(b)
        send_end, recv_end = (a, b) if sender_starts else (b, a)
        deadline = time.monotonic() + deadline_seconds(case, pairing, data)
        send_done, recv_done = reap([send_end.pid, recv_end.pid], deadline)
    finally:
        for e in ends:
            e.close()
        line.stop()
        server_after = slot.server_cpu() if slot else 0.0
        if slot:
            wine.release(slot)
    events = [e for e in line.events() if e[0] >= opened]
    result = RunResult(ok=False, cpu_send=send_done.cpu, cpu_recv=recv_done.cpu,
                       cpu_server=server_after - server_before)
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
        if is_library(pairing.sender):
            result.reactions += reactions_at(events, "A")
        if is_library(pairing.receiver):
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


def probe_rounds(case, out, back):
    line_time = (out + back) / (case.baud / 10 if case.throttled else float("inf")) + 2 * case.latency_ms / 1000
    return line_time, max(5, min(60, int(4 / line_time))) if line_time > 0 else 60


def echo_probe(tools, case, root, wine=None):
    """The probe's round trips with an echo on end B: a Linux one (as
    probe_case), or with wine a plain Win32 overlapped one under Wine. The
    round trips above the line's own time, and the echo's own turnaround
    (last byte delivered to it to its answer), from the trace."""
    work = tempfile.mkdtemp(prefix="echo-", dir=root)
    line = Line(tools, case, work)
    result = {}
    echo = None
    try:
        a = os.open(line.device(0), os.O_RDWR | os.O_NOCTTY)
        set_raw(a)
        plan = [(out, back) + probe_rounds(case, out, back) for out, back in PROBE_SIZES]
        if wine:
            # One round first that the echo's start-up may spoil.
            echo = winebench.Echo(wine, line, case.baud or 115200,
                                  [(1, 1, 1)] + [(out, back, rounds) for out, back, _, rounds in plan])
            os.write(a, b"\0")
            read_exactly(a, 1)
        else:
            b = os.open(line.device(1), os.O_RDWR | os.O_NOCTTY)
            set_raw(b)
        begun = time.monotonic_ns()
        for out, back, line_time, rounds in plan:
            block, answer = bytes(out), bytes(back)
            samples = []
            for _ in range(rounds):
                t0 = time.monotonic()
                os.write(a, block)
                if not wine:
                    read_exactly(b, out)
                    os.write(b, answer)
                read_exactly(a, back)
                samples.append(time.monotonic() - t0 - line_time)
            result[f"{out}+{back}"] = statistics.median(samples)
        if echo:
            echo.finish()
            echo = None
        else:
            os.close(b)
        os.close(a)
    finally:
        if echo:
            echo.finish(5)
        line.stop()
    events = [e for e in line.events() if e[0] >= begun]
    shutil.rmtree(work, ignore_errors=True)
    return {"rtt": result, "turnaround": median(reactions_at(events, "B"))}


def dll_idle_probe(tools, wine, protocol, seconds, root):
    """The same for the DLL under Wine: its process's share and its server's."""
    work = tempfile.mkdtemp(prefix="idle-dll-", dir=root)
    line = Line(tools, Case("idle", 0, 0, 0), work)
    try:
        return winebench.idle(wine, line, protocol, seconds, work)
    finally:
        line.stop()
        shutil.rmtree(work, ignore_errors=True)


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


def library_cpu(pairing, run, start_cost):
    """CPU seconds of the row's library ends in one run; a DLL end without
    what starting the Windows program costs, and the Wine server's share."""
    cpu = server = 0.0
    for side, used in ((pairing.sender, run.cpu_send), (pairing.receiver, run.cpu_recv)):
        if side == LIB:
            cpu += used
        elif side in DLL_ARCH:
            cpu += max(0.0, used - start_cost[0])
            server += start_cost[1]
    return cpu, max(0.0, run.cpu_server - server)


def summarise(case, pairing, runs, turnaround, data, start_costs=None):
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
    # The DLL speaks the library's wire format.
    row["bound"] = bounds.efficiency_bound(case, pairing.native(), turnaround, data) if case.throttled else None
    if pairing.has_library():
        per_run = [median([g * 1000 for g in r.reactions]) for r in good if r.reactions]
        row["reaction_ms"] = median(per_run)
        row["walls_s"] = [r.wall for r in good]
        start_cost = (start_costs or {}).get(DLL_ARCH.get(pairing.dll_side()), (0.0, 0.0))
        costs = [library_cpu(pairing, r, start_cost) for r in good]
        row["cpu_library_s_per_mib"] = median([c / mib for c, _ in costs])
        if pairing.has_dll():
            row["cpu_server_s_per_mib"] = median([w / mib for _, w in costs])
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


def format_table(columns, rows):
    head = [title for _, title, _ in columns]
    body = [[cell(r, k, f) for k, _, f in columns] for r in rows]
    widths = [max(len(x) for x in col) for col in zip(head, *body)]
    fmt = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    return [fmt(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [fmt(b) for b in body]


def table_text(report):
    rows = [r for r in report["rows"] if not row_pairing(r).has_dll()]
    lines = [f"Side-by-side transfers, median of {report['runs']} run(s) per row; {report['machine']['summary']}"]
    lines += format_table(COLUMNS, rows)
    lines.append("")
    lines.append("Line turnaround (probe, ms above line time): " + "; ".join(
        f"{c}: " + ", ".join(f"{k} {v * 1000:.2f}" for k, v in p.items()) for c, p in report["turnaround"].items()))
    if report["idle"]:
        lines.append("Idle library receiver, share of a core: " + ", ".join(
            f"{k} {v * 100:.2f}%" for k, v in report["idle"].items()))
    if report.get("wine"):
        lines += ["", wine_table_text(report)]
    return "\n".join(lines)


# ---------------------------------------------------------------- the DLL under Wine

WINE_COLUMNS = [
    ("case", "case", "{}"), ("protocol", "protocol", "{}"), ("sender", "sender", "{}"),
    ("receiver", "receiver", "{}"), ("wall_s", "wall s", "{:.3f}"), ("efficiency", "eff", "{:.3f}"),
    ("native_efficiency", "native eff", "{:.3f}"), ("speed_ratio", "dll/native", "{:.3f}"),
    ("slowest_ratio", "slowest/native", "{:.2f}"), ("reaction_ms", "react ms", "{:.2f}"),
    ("native_reaction_ms", "native react ms", "{:.2f}"), ("reaction_echo_ratio", "react/echo rtt", "{:.2f}"),
    ("cpu_library_s_per_mib", "cpu s/MiB", "{:.3f}"), ("native_cpu_s_per_mib", "native cpu s/MiB", "{:.3f}"),
    ("cpu_server_s_per_mib", "server s/MiB", "{:.3f}"), ("ok", "ok", "{}"),
]


def row_pairing(row):
    return Pairing(row["protocol"], row["sender"], row["receiver"])


def wine_arches(wine):
    """The figures of each architecture's Wine ({"x86": {...}, "x64": ...}:
    start_cost, echo, idle); a report from before the 64-bit DLL has the
    32-bit figures at the top."""
    if "arch" not in wine:
        wine["arch"] = {"x86": {k: wine.pop(k) for k in ("start_cost", "echo", "idle") if k in wine}}
    return wine["arch"]


def echo_rtt_ms(report, case, arch):
    """The Win32 echo's round trip above the line's own time, over the probe's sizes."""
    echo = wine_arches(report["wine"]).get(arch, {}).get("echo", {}).get(case)
    return median([v * 1000 for v in echo["rtt"].values()]) if echo else None


def add_wine_figures(report):
    """Each DLL row against the native library's same row of the run."""
    if not report.get("wine"):
        return
    by_key = {(r["case"], r["protocol"], r["sender"], r["receiver"]): r for r in report["rows"]}
    for r in report["rows"]:
        p = row_pairing(r)
        if not p.has_dll():
            continue
        n = p.native()
        twin = by_key.get((r["case"], n.protocol, n.sender, n.receiver)) or {}
        r["native_efficiency"] = twin.get("efficiency")
        r["native_reaction_ms"] = twin.get("reaction_ms")
        r["native_cpu_s_per_mib"] = twin.get("cpu_library_s_per_mib")
        r["speed_ratio"] = ratio(twin.get("wall_s"), r["wall_s"])
        walls = r.get("walls_s") or []
        r["slowest_ratio"] = ratio(max(walls), twin.get("wall_s")) if walls else None
        r["reaction_echo_ratio"] = ratio(r["reaction_ms"], echo_rtt_ms(report, r["case"], DLL_ARCH[p.dll_side()]))


def ms_text(seconds):
    return "-" if seconds is None else f"{seconds * 1000:.2f}"


def wine_table_text(report):
    wine = report["wine"]
    rows = [r for r in report["rows"] if row_pairing(r).has_dll()]
    lines = ["The DLL under Wine beside the native library (same run; dll the x86 DLL under 32-bit Wine, dll64 the "
             "x64 DLL under 64-bit Wine): dll/native = native wall / DLL wall; "
             "slowest/native = the DLL's slowest run over the native median; react = last byte delivered to the "
             "library to its next byte out (trace); cpu s/MiB = the library ends' CPU (the Wine process without "
             "start-up); server = the Wine server's CPU during the row"]
    lines += format_table(WINE_COLUMNS, rows)
    lines.append("")
    arches = wine_arches(wine)
    for case, native in wine["native_echo"].items():
        text = f"Echo, {case} (round trip ms above line time; echo's own turnaround):"
        for arch, figures in arches.items():
            echo = figures.get("echo", {}).get(case, {})
            text += (f" Win32 {arch} under Wine " + ", ".join(f"{k} {v * 1000:.2f}" for k, v in echo.get("rtt", {}).items())
                     + f"; turnaround {ms_text(echo.get('turnaround'))} ms;")
        lines.append(text + " Linux " + ", ".join(f"{k} {v * 1000:.2f}" for k, v in native.get("rtt", {}).items())
                     + f"; turnaround {ms_text(native.get('turnaround'))} ms")
    for arch, figures in arches.items():
        cpu, server = figures["start_cost"]
        lines.append(f"Starting the {arch} Windows program (load the DLL, open and close the port, end): "
                     f"{cpu * 1000:.0f} ms CPU in the process, {server * 1000:.0f} ms in its server; taken off each "
                     f"{arch} DLL end above")
    for arch, figures in arches.items():
        if figures.get("idle"):
            lines.append(f"Idle {arch} DLL receiver, share of a core (process + its server): " + ", ".join(
                f"{k} {v[0] * 100:.2f}% + {v[1] * 100:.2f}%" for k, v in figures["idle"].items()))
    return "\n".join(lines)


def wine_check(report):
    """The targets of the DLL's rows that are missed."""
    misses = []
    wine = report.get("wine")
    if not wine:
        return misses
    for r in report["rows"]:
        if not row_pairing(r).has_dll():
            continue
        name = f"{r['case']} {r['protocol']} {r['sender']}>{r['receiver']}"
        if r["ok"] < r["runs"]:
            misses.append(f"{name}: {r['runs'] - r['ok']} of {r['runs']} runs failed ({r['notes']})")
        if r["efficiency"] is not None:
            if r.get("speed_ratio") is not None and r["speed_ratio"] < 0.97:
                misses.append(f"{name}: DLL efficiency {r['speed_ratio']:.3f} of the native library's, target 0.97")
            if r.get("slowest_ratio") is not None and r["slowest_ratio"] > 1.5:
                misses.append(f"{name}: a run {r['slowest_ratio']:.2f} times the native median, target at most 1.5")
        if r.get("reaction_echo_ratio") is not None and r["reaction_echo_ratio"] > 1.5:
            misses.append(f"{name}: median turnaround {r['reaction_ms']:.2f} ms, "
                          f"{r['reaction_echo_ratio']:.2f} times the Win32 echo's round trip, target at most 1.5")
    for arch, figures in wine_arches(wine).items():
        for protocol, (cpu, _) in figures.get("idle", {}).items():
            if cpu >= 0.01:
                misses.append(f"idle {arch} DLL {protocol} receiver: {cpu * 100:.2f}% of a core, target under 1%")
    return misses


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
        if LIB not in (r["sender"], r["receiver"]) or row_pairing(r).has_dll():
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
    return misses + wine_check(report)


# ---------------------------------------------------------------- main


def parse_args(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(os.path.dirname(here), "build", "native")
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3, help="runs per row; each figure is their median (default 3)")
    ap.add_argument("--case", action="append", choices=[c.name for c in CASES],
                    help=f"only this case (repeatable; default {', '.join(DEFAULT_CASES)}, "
                         f"with --wine {', '.join(WINE_CASES)})")
    ap.add_argument("--protocol", action="append", choices=PROTOCOLS,
                    help=f"only this protocol (repeatable; with --wine default {', '.join(WINE_PROTOCOLS)})")
    ap.add_argument("--wine", action="store_true",
                    help="the DLL under Wine beside the native library: the library's rows of each protocol again "
                         "for each DLL, a Win32 echo and the idle DLL; out defaults to build/bench-wine")
    ap.add_argument("--wine-arch", action="append", choices=list(ARCH_DLL),
                    help="only this DLL with --wine (repeatable; default both: x86 under 32-bit Wine, x64 under "
                         "64-bit Wine)")
    ap.add_argument("--win32-build", default=os.path.join(os.path.dirname(here), "build", "win32"),
                    help="the win32 build with QuillonWin32.dll and quillon_wine_bench.exe")
    ap.add_argument("--win64-build", default=os.path.join(os.path.dirname(here), "build", "win64"),
                    help="the win64 build with QuillonWin32.dll and quillon_wine_bench.exe")
    ap.add_argument("--wine-prefix", help="a booted 32-bit Wine prefix to copy (default: boot one)")
    ap.add_argument("--wine64-prefix", help="a booted 64-bit Wine prefix to copy (default: boot one)")
    ap.add_argument("--size", type=int, help="file size in bytes instead of each case's own (quick runs)")
    ap.add_argument("--parallel", type=int, default=16, help="throttled rows run at once (default 16)")
    ap.add_argument("--idle-seconds", type=float, default=10.0, help="length of the idle probe; 0 skips it")
    ap.add_argument("--out", help="folder for table.txt, results.csv and results.json (default build/bench)")
    ap.add_argument("--check", action="store_true", help="list every target the table misses")
    ap.add_argument("--update", action="store_true",
                    help="keep the other rows of the results.json in --out; replace only the rows run now")
    ap.add_argument("--from-json", help="print (and --check) a results.json from an earlier run instead of running")
    ap.add_argument("--linesim", default=os.path.join(build, "tools", "linesim", "linesim"))
    ap.add_argument("--quillon", default=os.path.join(build, "quillon"))
    ap.add_argument("--keep-output", default=os.path.join(build, "bench", "quillon_keep_output.so"))
    args = ap.parse_args(argv)
    if args.out is None:
        args.out = os.path.join(os.path.dirname(here), "build", "bench-wine" if args.wine else "bench")
    args.wine_arch = [a for a in ARCH_DLL if a in (args.wine_arch or ARCH_DLL)]
    return args


def write_outputs(report, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(report, f, indent=1)
    keys = [k for k, _, _ in COLUMNS] + ["data_bytes", "line_bytes", "runs", "notes"]
    if report.get("wine"):
        keys += [k for k, _, _ in WINE_COLUMNS if k not in keys]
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
        pairing = Pairing(r["protocol"], r["sender"], r["receiver"]).native()
        r["bound"] = bounds.efficiency_bound(case, pairing, report["turnaround"].get(case.name, {}), data[case.size])


def run_all(args):
    tools = Tools(args.linesim, args.quillon, args.keep_output)
    for path in (tools.linesim, tools.quillon, tools.keep_output):
        if not os.access(path, os.X_OK):
            sys.exit(f"sidebyside: {path} is missing; build the native preset first")
    chosen = args.case or (WINE_CASES if args.wine else DEFAULT_CASES)
    cases = [c for c in CASES if c.name in chosen]
    if args.size:
        cases = [Case(c.name, args.size, c.baud, c.latency_ms) for c in cases]
    protocols = [p for p in PROTOCOLS if p in (args.protocol or (WINE_PROTOCOLS if args.wine else PROTOCOLS))]
    root = tempfile.mkdtemp(prefix="quillon-sidebyside-")
    files = {c.name: case_data(c.size) for c in cases}
    rows_of = (lambda proto: wine_pairings(proto, args.wine_arch)) if args.wine else pairings
    jobs = [(c, p) for c in cases for proto in protocols for p in rows_of(proto)]
    results = {(c.name, p): [] for c, p in jobs}
    # One pool of Wine prefixes for each DLL, by its side's name.
    wine = {}
    try:
        if args.wine:
            builds = {"x86": (args.win32_build, args.wine_prefix), "x64": (args.win64_build, args.wine64_prefix)}
            for arch in args.wine_arch:
                side = ARCH_DLL[arch]
                paced = sum(1 for c, p in jobs if c.throttled and p.dll_side() == side)
                build, prefix = builds[arch]
                # Three at least, so that the idle receivers wait side by side.
                wine[side] = winebench.Pool(build, max(3, min(args.parallel, paced)), root, prefix, arch)
        report = run_jobs(args, tools, cases, jobs, files, results, root, wine)
    finally:
        for pool in wine.values():
            pool.close()
    if all(r.ok for runs in results.values() for r in runs):
        shutil.rmtree(root, ignore_errors=True)
    return report


def run_jobs(args, tools, cases, jobs, files, results, root, wine):
    def progress(c, p, r):
        state = "ok" if r.ok else "FAILED " + r.note
        print(f"  {c.name:18} {p.label:32} {r.wall:7.2f} s {state}", flush=True)

    wine_report = None
    start_costs = {}
    if wine:
        work = tempfile.mkdtemp(prefix="start-", dir=root)
        line = Line(tools, Case("start", 0, 0, 0), work)
        try:
            start_costs = {DLL_ARCH[side]: winebench.start_cost(pool, line) for side, pool in wine.items()}
        finally:
            line.stop()
        wine_report = {"native_echo": {},
                       "arch": {a: {"start_cost": list(cost), "echo": {}, "idle": {}} for a, cost in start_costs.items()}}
    # Unthrottled rows alone, one after another; the paced ones are
    # line-bound and run side by side, each on its own simulator.
    # The unpaced line's probe runs alone too, before its rows.
    turnaround = {c.name: probe_case(tools, c, root) for c in cases if not c.throttled}
    if wine:
        for c in cases:
            if not c.throttled:
                wine_report["native_echo"][c.name] = echo_probe(tools, c, root)
                for side, pool in wine.items():
                    wine_report["arch"][DLL_ARCH[side]]["echo"][c.name] = echo_probe(tools, c, root, pool)
    for c, p in jobs:
        if not c.throttled:
            for _ in range(args.runs):
                r = run_row(tools, c, p, files[c.name], root, wine)
                results[(c.name, p)].append(r)
                progress(c, p, r)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.parallel)) as pool:
        probes = {c.name: pool.submit(probe_case, tools, c, root) for c in cases if c.throttled}
        echoes = {}
        if wine:
            for c in cases:
                if c.throttled:
                    echoes[c.name] = (pool.submit(echo_probe, tools, c, root),
                                      {DLL_ARCH[side]: pool.submit(echo_probe, tools, c, root, dll_pool)
                                       for side, dll_pool in wine.items()})
        futures = {}
        for _ in range(args.runs):
            for c, p in jobs:
                if c.throttled:
                    futures[pool.submit(run_row, tools, c, p, files[c.name], root, wine)] = (c, p)
        for f in concurrent.futures.as_completed(futures):
            c, p = futures[f]
            results[(c.name, p)].append(f.result())
            progress(c, p, f.result())
        for name, f in probes.items():
            turnaround[name] = f.result()
        for name, (native, dlls) in echoes.items():
            wine_report["native_echo"][name] = native.result()
            for arch, dll in dlls.items():
                wine_report["arch"][arch]["echo"][name] = dll.result()
    idle = {}
    if args.idle_seconds > 0:
        idle_protocols = ("xmodem-crc", "zmodem", "kermit")
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            waits = {proto: pool.submit(idle_probe, tools, proto, args.idle_seconds, root) for proto in idle_protocols}
            dll_waits = {(DLL_ARCH[side], proto): pool.submit(dll_idle_probe, tools, dll_pool, proto,
                                                              args.idle_seconds, root)
                         for side, dll_pool in wine.items() for proto in idle_protocols}
            idle = {proto: f.result() for proto, f in waits.items()}
            for (arch, proto), f in dll_waits.items():
                wine_report["arch"][arch]["idle"][proto] = list(f.result())
    rows = [summarise(c, p, results[(c.name, p)], turnaround.get(c.name, {}), files[c.name], start_costs)
            for c, p in jobs]
    report = {"machine": machine(), "runs": args.runs, "cases": [asdict(c) for c in cases],
              "turnaround": turnaround, "idle": idle, "rows": rows}
    if wine_report:
        report["wine"] = wine_report
    add_ratios(report)
    add_wine_figures(report)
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
    if new.get("wine"):
        wine = old.setdefault("wine", {"native_echo": {}, "arch": {}})
        arches = wine_arches(wine)
        wine["native_echo"].update(new["wine"]["native_echo"])
        for arch, figures in wine_arches(new["wine"]).items():
            mine = arches.setdefault(arch, {"start_cost": figures["start_cost"], "echo": {}, "idle": {}})
            mine["start_cost"] = figures["start_cost"]
            for key in ("echo", "idle"):
                mine[key].update(figures[key])
    old["machine"] = new["machine"]
    add_ratios(old)
    add_wine_figures(old)
    return old


def main(argv):
    args = parse_args(argv)
    if args.from_json:
        with open(args.from_json) as f:
            report = json.load(f)
        rebound(report)
        add_ratios(report)
        add_wine_figures(report)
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
