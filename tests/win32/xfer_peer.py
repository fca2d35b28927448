#!/usr/bin/env python3
"""The Linux side of the Wine file-transfer tests.

  xfer_peer.py make DIR NAME:SIZE...
      Writes files of random bytes that hold all 256 byte values and never end
      in 0x1A (an XModem receiver cannot tell such a last byte from padding).
  xfer_peer.py run DEVICE DIR TIMEOUT -- COMMAND...
      Runs a peer in DIR with its stdin and stdout on one end of a socket pair
      and copies that to and from DEVICE, so no last byte is lost when the peer
      flushes its output at exit (lrzsz does on a pty). Exits with the peer's
      status, or 124 when it outlives TIMEOUT seconds.
  xfer_peer.py kermit-script LINE receive|NAME...
      Prints a C-Kermit command file in the dialect the library speaks: on
      LINE, receive, or send the NAMEs.
  xfer_peer.py hangup-watch CASE SLAVEFILE OPENED UNLOADED TIMEOUT
      Makes a raw pty that only the Windows side will open and writes its
      slave's path to SLAVEFILE. Once OPENED exists the line must be held
      (no hang-up) and have carried "open" (then OPENED.seen is made); once
      UNLOADED exists it must hang up within 2 s. One PASS or FAIL line each.
  xfer_peer.py compare CASE SRC DST NAME[=STORED]... [--pad N]
      Prints one PASS or FAIL line per file: DST/STORED (default NAME) must
      equal SRC/NAME byte for byte, or with --pad the sender's 0x1A padding up
      to a multiple of N bytes.
"""
import os
import pty
import random
import select
import socket
import subprocess
import sys
import time
import tty

SUB = 0x1A


def make(directory, entries):
    os.makedirs(directory, exist_ok=True)
    for entry in entries:
        name, size = entry.rsplit(":", 1)
        size = int(size)
        rng = random.Random(f"{name}:{size}")
        data = bytearray(range(256)) + bytearray(rng.getrandbits(8) for _ in range(max(0, size - 256)))
        data = data[:size]
        rng.shuffle(data)
        if data and data[-1] == SUB:
            data[-1] = SUB + 1
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    return 0


def copy_all(src, dst):
    """Moves what src has now to dst; False once src has ended."""
    try:
        chunk = os.read(src, 65536)
    except BlockingIOError:
        return True
    except OSError:
        return False
    if not chunk:
        return False
    view = memoryview(chunk)
    while view:
        try:
            view = view[os.write(dst, view):]
        except BlockingIOError:
            select.select([], [dst], [], 1.0)
    return True


def run(device, directory, timeout, command):
    line = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    ours, theirs = socket.socketpair()
    peer = subprocess.Popen(command, cwd=directory, stdin=theirs, stdout=theirs, stderr=sys.stderr)
    theirs.close()
    ours.setblocking(False)
    sock = ours.fileno()
    deadline = time.monotonic() + timeout
    line_open = True
    while peer.poll() is None and time.monotonic() < deadline:
        watch = [sock, line] if line_open else [sock]
        ready, _, _ = select.select(watch, [], [], 0.05)
        if sock in ready:
            copy_all(sock, line)
        if line in ready and not copy_all(line, sock):
            line_open = False
    if peer.poll() is None:
        peer.kill()
        peer.wait()
        return 124
    # What the peer wrote last is still in the socket: pass it on.
    while select.select([sock], [], [], 0.1)[0] and copy_all(sock, line):
        pass
    time.sleep(0.2)
    return peer.returncode


KERMIT_SETTINGS = """set carrier-watch off
set flow none
set delay 0
set transfer display none
set speed 115200
set parity none
set window 1
set block-check 1
set send packet-length 94
set receive packet-length 94
set attributes off
set streaming off
set prefixing all
set file type binary
set transfer mode manual
set file names literal
set file collision overwrite
set receive pathnames relative
set send timeout 5
"""


def kermit_script(line, what):
    action = "receive\n" if what == ["receive"] else "set send pathnames relative\nmsend %s\n" % " ".join(what)
    return "set line %s\n%s%sexit 0\n" % (line, KERMIT_SETTINGS, action)


def hangup_watch(case, slave_file, opened, unloaded, timeout):
    master, slave = pty.openpty()
    tty.setraw(slave)  # raw before Wine opens it
    path = os.ttyname(slave)
    os.close(slave)
    with open(slave_file + ".new", "w") as f:
        f.write(path)
    os.rename(slave_file + ".new", slave_file)
    deadline = time.monotonic() + timeout
    poller = select.poll()
    poller.register(master, select.POLLIN)

    def hung_up(wait_ms):
        return any(ev & select.POLLHUP for _, ev in poller.poll(wait_ms))

    def wait_for(path):
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    failed = 0
    if not wait_for(opened):
        print(f"FAIL {case}: the Windows side opened the port", flush=True)
        return 1
    got = b""
    end = time.monotonic() + 2
    while b"open" not in got and not hung_up(0) and time.monotonic() < end:
        if select.select([master], [], [], 0.05)[0]:
            got += os.read(master, 64)
    if hung_up(0) or b"open" not in got:
        failed += 1
        print(f"FAIL {case}: the open port is held and carries bytes: got {got!r}", flush=True)
    else:
        print(f"PASS {case}: the open port is held and carries bytes", flush=True)
    open(opened + ".seen", "w").close()
    if not wait_for(unloaded):
        print(f"FAIL {case}: the Windows side unloaded the library", flush=True)
        return 1
    end = time.monotonic() + 2
    while not hung_up(20) and time.monotonic() < end:
        pass
    if hung_up(0):
        print(f"PASS {case}: the line hangs up once the library is unloaded", flush=True)
    else:
        failed += 1
        print(f"FAIL {case}: the line hangs up once the library is unloaded: the port is still held", flush=True)
    return 1 if failed else 0


def compare(case, src, dst, names, pad):
    failed = 0
    for entry in names:
        name, _, stored = entry.partition("=")
        stored = stored or name
        with open(os.path.join(src, name), "rb") as f:
            expected = f.read()
        if pad:
            expected += bytes([SUB]) * (-len(expected) % pad)
        path = os.path.join(dst, stored)
        try:
            with open(path, "rb") as f:
                got = f.read()
        except OSError as error:
            got, why = None, f"{error}; the folder holds {sorted(os.listdir(dst))}"
        if got == expected:
            print(f"PASS {case}: {stored} arrived byte for byte ({len(got)} bytes)", flush=True)
            continue
        failed += 1
        if got is not None:
            first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
            why = f"{len(got)} bytes, expected {len(expected)}; first difference at {first}"
        print(f"FAIL {case}: {stored} arrived byte for byte: {why}", flush=True)
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "make":
        return make(argv[1], argv[2:])
    if len(argv) >= 5 and argv[0] == "run" and argv[4] == "--":
        return run(argv[1], argv[2], float(argv[3]), argv[5:])
    if len(argv) >= 3 and argv[0] == "kermit-script":
        sys.stdout.write(kermit_script(argv[1], argv[2:]))
        return 0
    if len(argv) == 6 and argv[0] == "hangup-watch":
        return hangup_watch(argv[1], argv[2], argv[3], argv[4], float(argv[5]))
    if len(argv) >= 5 and argv[0] == "compare":
        pad = 0
        rest = argv[4:]
        if "--pad" in rest:
            i = rest.index("--pad")
            pad = int(rest[i + 1])
            rest = rest[:i] + rest[i + 2:]
        return compare(argv[1], argv[2], argv[3], rest, pad)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
