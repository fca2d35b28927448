#!/usr/bin/env python3
"""The Linux end of the Win32 port-layer tests (platform_tests.cpp): a data
line the Windows side tests the port layer on, and a control line on which it
tells this peer what to do, one command a line, each answered by one line.

Writes "DATA CONTROL" (the two slave paths) to NAME_FILE once both are raw.
Commands:
  hold                 stop reading the data line (the writer meets a full line)
  release              read it again; what arrives is kept, in order
  send N SEED [MS]     after MS ms, write N bytes of the pattern SEED
  chunks A,B,.. MS SEED  write pieces of the pattern SEED MS ms apart
  expect N SEED [MARK]  wait (10 s at most) until N bytes (and MARK, in hex,
                       after them) have arrived, then compare them with the
                       pattern; 'ok' or 'bad ...'
  tail N SEED HEXMARK  wait until the bytes kept end in MARK; 'ok' when what
                       came before it is a start of the pattern shorter than N
  reset                forget what arrived
  close                close the data line for good (the device is gone)
Usage: line_peer.py NAME_FILE
"""
import os
import select
import sys
import threading
import time
import tty


def pattern(n, seed, start=0):
    return bytes(((i * 31 + (i >> 8) + seed * 7) & 0xFF) for i in range(start, start + n))


class Peer:
    def __init__(self):
        self.data, data_slave = os.openpty()
        self.control, control_slave = os.openpty()
        # Raw before Wine opens them, so that no byte is taken for flow control.
        tty.setraw(data_slave)
        tty.setraw(control_slave)
        self.slaves = (data_slave, control_slave)
        self.lock = threading.Lock()
        self.reading = threading.Event()
        self.reading.set()
        self.received = bytearray()
        self.closed = False
        threading.Thread(target=self.reader, daemon=True).start()

    def reader(self):
        while not self.closed:
            if not self.reading.wait(0.05):
                continue
            try:
                ready, _, _ = select.select([self.data], [], [], 0.05)
                if ready and self.reading.is_set():
                    chunk = os.read(self.data, 65536)
                    with self.lock:
                        self.received += chunk
            except OSError:
                return

    def write_later(self, pieces, gap):
        def run():
            for i, piece in enumerate(pieces):
                if i > 0 or gap[0] > 0:
                    time.sleep((gap[0] if i == 0 else gap[1]) / 1000)
                os.write(self.data, piece)
        threading.Thread(target=run, daemon=True).start()

    def wait_for(self, test, seconds=10.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                got = bytes(self.received)
            if test(got):
                return got
            time.sleep(0.02)
        with self.lock:
            return bytes(self.received)

    def command(self, words):
        name = words[0]
        if name == "hold":
            self.reading.clear()
        elif name == "release":
            self.reading.set()
        elif name == "send":
            n, seed = int(words[1]), int(words[2])
            self.write_later([pattern(n, seed)], (int(words[3]) if len(words) > 3 else 0, 0))
        elif name == "chunks":
            sizes = [int(x) for x in words[1].split(",")]
            gap, seed = int(words[2]), int(words[3])
            pieces, start = [], 0
            for size in sizes:
                pieces.append(pattern(size, seed, start))
                start += size
            self.write_later(pieces, (0, gap))
        elif name == "expect":
            n, seed = int(words[1]), int(words[2])
            want = pattern(n, seed) + (bytes.fromhex(words[3]) if len(words) > 3 else b"")
            got = self.wait_for(lambda g: len(g) >= len(want))
            if got != want:
                first = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), None)
                return f"bad {len(got)} of {len(want)} bytes, first difference at {first}"
        elif name == "tail":
            n, seed, mark = int(words[1]), int(words[2]), bytes.fromhex(words[3])
            got = self.wait_for(lambda g: g.endswith(mark))
            head = got[: len(got) - len(mark)]
            if not got.endswith(mark) or head != pattern(len(head), seed) or len(head) >= n:
                return f"bad {len(got)} bytes, ends in mark {got.endswith(mark)}, head {len(head)} of {n}"
            return f"ok {len(head)}"
        elif name == "reset":
            with self.lock:
                self.received.clear()
        elif name == "close":
            self.closed = True
            self.reading.clear()
            time.sleep(0.1)
            os.close(self.data)
            os.close(self.slaves[0])
        else:
            return f"bad command {name}"
        return "ok"


def main():
    peer = Peer()
    name_file = sys.argv[1]
    with open(name_file + ".tmp", "w") as f:
        f.write(f"{os.ttyname(peer.slaves[0])} {os.ttyname(peer.slaves[1])}")
    os.rename(name_file + ".tmp", name_file)
    line = b""
    while True:
        ready, _, _ = select.select([peer.control], [], [], 120)
        if not ready:
            return 1
        try:
            chunk = os.read(peer.control, 256)
        except OSError:
            return 0
        if not chunk:
            return 0
        line += chunk
        while b"\n" in line:
            text, line = line.split(b"\n", 1)
            words = text.decode().split()
            if words == ["quit"]:
                return 0
            if words:
                os.write(peer.control, (peer.command(words) + "\n").encode())


if __name__ == "__main__":
    sys.exit(main())
