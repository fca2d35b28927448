#!/usr/bin/env python3
"""The Linux end of the Wine port tests: a pty pair standing for a null-modem
cable. Writes the slave's path to NAME_FILE once the slave is raw, then plays
its side of the script in port_tests.cpp and prints PASS/FAIL lines.

Usage: pty_peer.py NAME_FILE
"""
import os
import select
import signal
import sys
import time
import tty

STREAM_LENGTH = 600000  # kStreamLength in wine_tests.h
STEP_TIMEOUT = 10.0

failed = 0


def check(ok, name, detail=""):
    global failed
    if ok:
        print(f"PASS peer: {name}", flush=True)
    else:
        failed += 1
        print(f"FAIL peer: {name}: {detail}", flush=True)
    return ok


def read_exact(fd, n, timeout=STEP_TIMEOUT):
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        try:
            chunk = os.read(fd, n - len(data))
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def stream_byte(i):
    return (i * 31 + (i >> 8)) & 0xFF


def main():
    master, slave = os.openpty()
    # Raw before Wine opens it: a default pty reports XON/XOFF flow control on,
    # which the port settings keep, and 0x11/0x13 would vanish.
    tty.setraw(slave)
    name_file = sys.argv[1]
    with open(name_file + ".tmp", "w") as f:
        f.write(os.ttyname(slave))
    os.rename(name_file + ".tmp", name_file)

    got = read_exact(master, 256)
    if check(got == bytes(range(256)), "all 256 byte values arrive from SendData", f"{len(got)} bytes"):
        os.write(master, bytes(range(255, -1, -1)))

    if check(read_exact(master, 1) == b"C", "request for 25 bytes"):
        os.write(master, b"ABCDEFGHIJKLMNOPQRSTUVWXY")

    if check(read_exact(master, 1) == b"S", "request for the held-back stream"):
        time.sleep(1.0)
        got = read_exact(master, STREAM_LENGTH, 30.0)
        expected = bytes(stream_byte(i) for i in range(STREAM_LENGTH))
        first_bad = next((i for i in range(min(len(got), len(expected))) if got[i] != expected[i]), None)
        if check(got == expected, "the held-back stream arrives whole and in order",
                 f"{len(got)} of {STREAM_LENGTH} bytes, first difference at {first_bad}"):
            os.write(master, b"D")

    got = read_exact(master, 4)
    if check(got == bytes([0x11, 0x13, 0x11, 0x13]), "XON and XOFF arrive as data", got.hex()):
        os.write(master, bytes([0x13, 0x11, 0x13, 0x11]))

    # The cable stays connected until the harness ends the peer, once the
    # Windows side is done with the port.
    # The wait is long past any run of the harness (a few minutes); a peer
    # still here after it was forgotten.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1 if failed else 0))
    time.sleep(900)
    return 1


if __name__ == "__main__":
    sys.exit(main())
