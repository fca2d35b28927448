"""The Wine side of the side-by-side benchmark (sidebyside.py --wine).

The DLL runs in quillon_wine_bench.exe (bench/wine_driver.cpp) under Wine,
its COM ports mapped to the line simulator's ends. Rows run side by side, so
each one gets a Wine prefix with a server of its own from a pool: nothing
one row does waits in another's server, and the server's CPU during a row
is that row's. The prefixes are made once per run from one booted prefix
(hard links for the Windows folder, copies of the registry). A pool serves
one DLL: the 32-bit one in 32-bit prefixes (WINEARCH win32), the 64-bit one
in 64-bit prefixes (win64).
"""
import os
import queue
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

# XferSetParam's protocol codes.
PROTOCOL_CODES = {"xmodem": 0, "xmodem-crc": 1, "xmodem-1k": 2, "ymodem": 3, "ymodem-g": 4, "zmodem": 5,
                  "kermit": 6}
SINGLE_FILE = ("xmodem", "xmodem-crc", "xmodem-1k")
WINE_ARCH = {"x86": "win32", "x64": "win64"}


def wine_loader(arch):
    """The loader that runs the architecture's programs in the process it
    starts: Debian's "wine" would start a 64-bit one behind start.exe, in a
    process of its own (another pid, another CPU count)."""
    if arch == "x86":
        return "wine"
    return shutil.which("wine64") or "/usr/lib/wine/wine64"
TICK = os.sysconf("SC_CLK_TCK")


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def process_cpu(pid):
    """User and system seconds of a running process, from /proc (clock ticks)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return None


def quiet():
    return {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}


class Slot:
    """One Wine prefix and its own server."""

    def __init__(self, prefix, wine_arch, loader):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH=wine_arch, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY="")
        # In the foreground and started here: its pid is the server's, and it
        # takes no pty as its controlling terminal.
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env, start_new_session=True, **quiet())
        subprocess.run([loader, "cmd", "/c", "exit"], env=self.env, timeout=120, **quiet())

    def map(self, com, device):
        """COMn opens device (a pty slave the simulator has set raw)."""
        link = os.path.join(self.prefix, "dosdevices", com.lower())
        tmp = link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(device, tmp)
        os.replace(tmp, link)

    def server_cpu(self):
        return process_cpu(self.server.pid)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=30, **quiet())
        try:
            self.server.wait(10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()


class Pool:
    """Wine prefixes for rows that run at once; acquire() waits for a free one."""

    def __init__(self, build, slots, root, template=None, arch="x86"):
        self.build = build
        self.arch = arch
        self.loader = wine_loader(arch)
        wine_arch = WINE_ARCH[arch]
        self.exe = os.path.join(build, "quillon_wine_bench.exe")
        for path in (self.exe, os.path.join(build, "QuillonWin32.dll")):
            if not os.path.exists(path):
                raise RuntimeError(f"{path} is missing; build the {'win32' if arch == 'x86' else 'win64'} preset first")
        self.root = tempfile.mkdtemp(prefix=f"wine-{arch}-", dir=root)
        if template is None:
            template = os.path.join(self.root, "template")
            env = dict(os.environ, WINEPREFIX=template, WINEARCH=wine_arch, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY="")
            server = subprocess.Popen(["wineserver", "-f", "-p"], env=env, start_new_session=True, **quiet())
            subprocess.run(["wineboot", "-i"], env=env, timeout=300, check=True, **quiet())
            subprocess.run(["wineserver", "-k"], env=env, timeout=60, **quiet())
            server.wait(60)
        prefixes = []
        for i in range(slots):
            prefix = os.path.join(self.root, f"slot{i}")
            subprocess.run(["cp", "-al", template, prefix], check=True)
            # The registry is written back when a server ends: a copy of its own.
            for name in os.listdir(template):
                if name.endswith(".reg"):
                    dst = os.path.join(prefix, name)
                    os.unlink(dst)
                    shutil.copy2(os.path.join(template, name), dst)
            prefixes.append(prefix)
        self.slots = []
        errors = []

        def make(prefix):
            try:
                slot = Slot(prefix, wine_arch, self.loader)
                with lock:
                    self.slots.append(slot)
            except Exception as error:  # noqa: BLE001 - reported after all have ended
                errors.append(error)

        lock = threading.Lock()
        threads = [threading.Thread(target=make, args=(p,)) for p in prefixes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            self.close()
            raise RuntimeError(f"a Wine prefix did not start: {errors[0]}")
        self.free = queue.Queue()
        for slot in self.slots:
            self.free.put(slot)
        self.start_cost = None

    def acquire(self):
        return self.free.get()

    def release(self, slot):
        self.free.put(slot)

    def argv(self, *args):
        return [self.loader, self.exe] + [str(a) for a in args]

    def close(self):
        for slot in self.slots:
            slot.close()
        shutil.rmtree(self.root, ignore_errors=True)


class TimedPopen(subprocess.Popen):
    """A Popen that keeps the CPU time (user and system) of the child it
    reaps with wait()."""

    cpu = 0.0

    def _try_wait(self, wait_flags):
        try:
            pid, status, usage = os.wait4(self.pid, wait_flags)
        except ChildProcessError:
            return self.pid, 0
        if pid == self.pid:
            self.cpu = usage.ru_utime + usage.ru_stime
        return pid, status


def run_driver(pool, slot, args, timeout):
    """Runs the driver to its end in slot; (status, CPU seconds of the Wine
    process, CPU seconds of the slot's server meanwhile, what it printed)."""
    before = slot.server_cpu()
    proc = TimedPopen(pool.argv(*args), env=slot.env, cwd=pool.build, stdin=subprocess.DEVNULL,
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        err = proc.communicate(timeout=timeout)[1]
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        err = proc.communicate()[1] + " (killed at its time-out)"
    return proc.returncode, proc.cpu, slot.server_cpu() - before, err


def start_cost(pool, line, runs=5):
    """What starting the driver, loading the DLL, opening and closing the
    port and ending cost the Wine process and its server (medians), so that
    the rows can leave it out."""
    slot = pool.acquire()
    try:
        slot.map("COM1", line.device(0))
        cpu, server = [], []
        for _ in range(runs):
            status, c, s, err = run_driver(pool, slot, ["null", "COM1", 115200], 60)
            if status != 0:
                raise RuntimeError(f"the driver did not open its port: {err.strip()}")
            cpu.append(c)
            server.append(s)
    finally:
        pool.release(slot)
    pool.start_cost = (statistics.median(cpu), statistics.median(server))
    return pool.start_cost


def idle(pool, line, protocol, seconds, folder):
    """Share of a core a DLL receiver takes, and the share its server takes,
    while it waits on a silent line: counted from the driver's word that the
    wait has begun to its word that it is over."""
    slot = pool.acquire()
    try:
        slot.map("COM2", line.device(1))
        args = ["idle", PROTOCOL_CODES[protocol], "COM2", 115200, windows_path(folder), int(seconds)]
        proc = TimedPopen(pool.argv(*args), env=slot.env, cwd=pool.build, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        marks = []
        for line_text in proc.stdout:
            if line_text.strip() in ("waiting", "done"):
                marks.append((time.monotonic(), process_cpu(proc.pid), slot.server_cpu()))
        err = proc.communicate(timeout=60)[1]
    finally:
        pool.release(slot)
    if proc.returncode != 0 or len(marks) != 2 or None in marks[0] + marks[1]:
        raise RuntimeError(f"the idle {protocol} receiver failed: {err.strip()}")
    (t0, cpu0, server0), (t1, cpu1, server1) = marks
    return (cpu1 - cpu0) / (t1 - t0), (server1 - server0) / (t1 - t0)


class Echo:
    """The plain Win32 echo on end B of a line, for the pairs it is told."""

    def __init__(self, pool, line, speed, pairs):
        self.pool = pool
        self.slot = pool.acquire()
        self.slot.map("COM2", line.device(1))
        args = ["echo", "COM2", speed] + [f"{out}:{back}:{rounds}" for out, back, rounds in pairs]
        self.proc = TimedPopen(pool.argv(*args), env=self.slot.env, cwd=pool.build, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)

    def finish(self, timeout=60):
        try:
            err = self.proc.communicate(timeout=timeout)[1]
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            err = self.proc.communicate()[1]
        finally:
            self.pool.release(self.slot)
        if self.proc.returncode != 0:
            raise RuntimeError(f"the Win32 echo failed: {err.strip()}")
