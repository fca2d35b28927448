#!/usr/bin/env python3
"""quillon.exe under Wine, run as a Windows user runs it.

Usage: quillon_exe_tests.py BUILD_DIR TOOL_DIR LINESIM WORK_DIR [CASE...]
TOOL_DIR holds quillon.exe beside QuillonWin32.dll (the unpacked zip);
BUILD_DIR (the win32 or win64 build) gives the TAPI32 double. Run by run-wine-tests.sh in the
prefix it made (WINEPREFIX and its server).
Line simulators stand for the cables: COM11 to a Linux end where lrzsz or
C-Kermit runs, COM12 to COM13 for two quillon.exe, COM15 for the terminal,
COM14 and COM16 to Linux ends at 19200 baud for the stops; COM6 is taken over
for the call through the TAPI32 double. Prints one PASS or FAIL line per
check.
"""
import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Wine takes its ANSI code page from the locale: 1252 for this one.
LOCALE = {"LC_ALL": "C.UTF-8"}
PEER = os.path.join(HERE, "xfer_peer.py")
failed = 0


def check(ok, name, detail=""):
    global failed
    print(("PASS quillon.exe: " + name) if ok else ("FAIL quillon.exe: %s: %s" % (name, detail)), flush=True)
    if not ok:
        failed += 1
    return ok


def winpath(path):
    return "Z:" + path.replace("/", "\\")


class Child:
    """A process of a case, waited for with a bound and killed if it outlives it."""

    def wait(self, timeout=60):
        """The exit status, or None when it still runs after timeout."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Exe(Child):
    """quillon.exe started under Wine, its stdout and stderr in files."""

    count = 0

    def __init__(self, args, stdin=None, folder=None, env=None):
        Exe.count += 1
        base = os.path.join(WORK, "run-%d" % Exe.count)
        self.out_path, self.err_path = base + ".out", base + ".err"
        self.args = args
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(["wine", os.path.join(folder or TOOL, "quillon.exe"), *args],
                                            stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                            stdout=out, stderr=err, cwd=folder or TOOL,
                                            env={**os.environ, **LOCALE, **(env or {})})

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def events(self):
        return [json.loads(line) for line in self.out().splitlines() if line.startswith("{")]

    def said(self):
        return "%s\n  stdout: %r\n  stderr: %r" % (" ".join(self.args), self.out()[-600:], self.err()[-600:])


def run(args, timeout=60, **kwargs):
    exe = Exe(args, **kwargs)
    status = exe.wait(timeout)
    exe.kill()
    return status, exe


class Cable:
    """A line simulator; its ends mapped to COM ports or left to a Linux peer."""

    def __init__(self, name, ports, *options):
        names = os.path.join(WORK, "cable-%s.names" % name)
        with open(names, "w") as out:
            self.process = subprocess.Popen([LINESIM, *options], stdout=out, stderr=subprocess.DEVNULL,
                                            stdin=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.getsize(names) > 0:
                break
            time.sleep(0.05)
        ends = ["/dev/" + e for e in open(names).read().split()]
        self.ends = ends
        for port, end in zip(ports, ends):
            link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", port.lower())
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(end, link)
        self.linux_end = ends[1]

    def stop(self):
        self.process.terminate()
        self.process.wait()


def make(folder, *entries):
    subprocess.run(["python3", PEER, "make", folder, *entries], check=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def same_files(case, src, dst, names):
    """One check per file: dst/STORED holds src/NAME (entries NAME or NAME=STORED)."""
    for entry in names:
        name, _, stored = entry.partition("=")
        stored = stored or name
        got = read(os.path.join(dst, stored)) if os.path.exists(os.path.join(dst, stored)) else None
        check(got == read(os.path.join(src, name)), "%s: %s arrived whole" % (case, stored),
              "the folder holds %s" % sorted(os.listdir(dst)))


def folder(*parts):
    path = os.path.join(WORK, *parts)
    os.makedirs(path, exist_ok=True)
    return path


class Peer(Child):
    """lrzsz on a Linux end, through xfer_peer.py's socket-pair copy; or,
    with line None, a peer that opens the line itself (C-Kermit's set line):
    the copy would read the line too and take bytes meant for the peer."""

    def __init__(self, line, directory, command, timeout=40):
        self.log = open(os.path.join(WORK, "peer-%d.log" % (Exe.count + 1)), "w+", encoding="latin-1")
        argv = ["python3", PEER, "run", line, directory, str(timeout), "--"] if line else ["timeout", str(timeout)]
        self.process = subprocess.Popen(argv + list(command), cwd=directory, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log, start_new_session=True)

    def kill(self):
        # The peer itself too, not only what started it: a C-Kermit left
        # running keeps its lock (/run/lock/LCK..N, by the pty's number) and
        # the next C-Kermit on a pty that gets the same number cannot open it.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def text(self):
        self.log.seek(0)
        return self.log.read()[-800:]


def kermit(line, directory, *what, timeout=40):
    script = os.path.join(WORK, "kermit-%d.ksc" % (Exe.count + 1))
    with open(script, "w") as f:
        f.write(subprocess.run(["python3", PEER, "kermit-script", line, *what], check=True, capture_output=True,
                               text=True).stdout)
    return Peer(None, directory, ["kermit", script, "-Y", "-B"], timeout)


def transfer(case, exe_args, peer_start, exe_first):
    """quillon.exe against a Linux peer; who waits starts first. Both must end with 0."""
    if exe_first:
        exe = Exe(exe_args)
        time.sleep(0.5)
        peer = peer_start()
    else:
        peer = peer_start()
        time.sleep(0.3)
        exe = Exe(exe_args)
    status = exe.wait(60)
    peer_status = peer.wait(20)
    exe.kill()
    peer.kill()
    check(status == 0, "%s: quillon.exe ends with 0" % case, "status %s; %s" % (status, exe.said()))
    check(peer_status == 0, "%s: the peer ends with 0" % case, "status %s; %s" % (peer_status, peer.text()))
    return exe


# --- The cases -------------------------------------------------------------

def usage_cases():
    src = folder("usage")
    make(src, "one.bin:10", "two.bin:10")
    make(os.path.join(src, "other"), "one.bin:10")
    one, two = winpath(os.path.join(src, "one.bin")), winpath(os.path.join(src, "two.bin"))
    other_one = winpath(os.path.join(src, "other", "one.bin"))
    cases = [
        ("no command", [], "A subcommand is required"),
        ("unknown protocol", ["send", "--port", "COM12", "-p", "zmodem2", one], "zmodem2"),
        ("no port", ["send", one], "--port is required"),
        ("bad parity", ["send", "--port", "COM12", "--parity", "sometimes", one], "sometimes"),
        ("baud 0", ["send", "--port", "COM12", "--baud", "0", one], "0 is not a line speed"),
        ("missing file", ["send", "--port", "COM12", winpath(os.path.join(src, "none.bin"))],
         "none.bin: file not found"),
        ("a folder to send", ["send", "--port", "COM12", winpath(src)], "is a folder"),
        ("two files of one name", ["send", "--port", "COM12", one, two, other_one], "two files are named one.bin"),
        ("two files for xmodem", ["send", "--port", "COM12", "-p", "xmodem", one, two], "exactly one file"),
        ("--stdio", ["send", "--stdio", one], "--stdio (standard input and output as the line"),
        ("--port -", ["receive", "--port", "-"], "is for POSIX systems"),
        ("term on -", ["term", "--port", "-"], "is for POSIX systems"),
        ("COM0", ["send", "--port", "COM0", one], "numbered from COM1 to COM256"),
        ("COM257", ["term", "--port", "\\\\.\\COM257"], "numbered from COM1 to COM256"),
        ("a POSIX device path", ["send", "--port", "/dev/ttyS0", one], "by their device names"),
        ("a name too long", ["send", "--port", "SERIALPORT", one], "at most 9 characters"),
        ("xmodem receive without --as", ["receive", "--port", "COM12", "-p", "xmodem"], "--as NAME"),
        ("--as with a folder", ["receive", "--port", "COM12", "-p", "xmodem", "--as", "sub\\x.bin"], "a file name"),
        ("--as with a drive", ["receive", "--port", "COM12", "-p", "xmodem", "--as", "C:x.bin"], "a file name"),
        ("receive into no folder", ["receive", "--port", "COM12", "--dir", winpath(src) + "\\none"],
         "Directory does not exist"),
        ("a name outside the ANSI code page",
         ["send", "--port", "COM12", winpath(src) + "\\\u0444\u0430\u0439\u043b.bin"], "the ANSI code page (1252)"),
        ("demo without ports", ["demo"], "quillon demo --ports COM1,COM2"),
        ("demo with one port", ["demo", "--ports", "COM12"], "--ports"),
        ("demo with baud 0 on ports", ["demo", "--ports", "COM12,COM13", "--baud", "0"], "give the speed of the ports"),
        ("stop bits 3", ["send", "--port", "COM12", "--stop-bits", "3", one], "3 not in {1,1.5,2}"),
    ]
    for what, args, said in cases:
        status, exe = run(args, 20)
        check(status == 2 and said in exe.err() and exe.out() == "",
              "usage: %s gives status 2 and says why on stderr" % what, exe.said())
    status, exe = run(["--version"], 20)
    check(status == 0 and exe.out().startswith("quillon "), "--version", exe.said())
    # The help names the tool as it is typed, and offers only what Windows has:
    # no standard streams as the line, no simulated line, no Linux devices.
    posix_only = ("--stdio", "simulated", "virtual null-modem cable", "/dev/", "pts/", "ttyUSB")
    for command in ([], ["send"], ["receive"], ["demo"], ["ports"], ["term"], ["modems"], ["dial"], ["answer"]):
        status, exe = run(command + ["--help"], 20)
        name = (command or ["quillon"])[0]
        usage = next((line for line in exe.out().splitlines() if line.startswith("Usage:")), "")
        check(status == 0 and usage.startswith("Usage: " + " ".join(["quillon"] + command) + " ["),
              "--help of %s: the usage line names the tool, not its path" % name, exe.said())
        check(not [word for word in posix_only if word in exe.out()], "--help of %s: nothing Windows lacks" % name,
              exe.said())
        if command in (["send"], ["receive"], ["term"]):
            check("1, 1.5 or 2" in exe.out(), "--help of %s: stop bits 1, 1.5 or 2" % name, exe.said())
        if command in ([], ["demo"]):
            check("two COM ports" in exe.out(), "--help of %s: the demo runs over two COM ports" % name, exe.said())
    status, exe = run(["demo", "--help"], 20)
    check("null-modem cable or a virtual-port pair you provide" in exe.out() and "(required)" in exe.out(),
          "demo --help: the two ports are the user's cable or virtual pair, and required", exe.said())
    # Without --port the tool asks for one, and for nothing Windows lacks.
    status, exe = run(["receive"], 20)
    check(status == 2 and exe.err().splitlines() == ["quillon: --port is required"], "receive without --port",
          exe.said())
    # One and a half stop bits are the library's to take or refuse (with 5 data bits).
    status, exe = run(["send", "--port", "COM99", "--stop-bits", "1.5", "--data-bits", "5", one], 20)
    check(status == 1 and "Can not open port COM99" in exe.err(), "--stop-bits 1.5 goes to the library", exe.said())


def unopenable_port():
    src = folder("unopenable")
    make(src, "one.bin:10")
    status, exe = run(["send", "--port", "COM99", winpath(os.path.join(src, "one.bin"))], 20)
    said = "quillon: Can not open port COM99 (there is no such port; quillon ports lists the ports there are)"
    check(status == 1 and said in exe.err().splitlines(),
          "a port that does not exist gives status 1 with the library's message and the reason", exe.said())


def lrzsz_and_kermit(line):
    # A name with a character of the ANSI code page beyond ASCII: the library
    # takes it as code page 1252 has it, and sends it so.
    src, dst = folder("zup", "src"), folder("zup", "dst")
    make(src, "alpha.bin:60000", "caf\u00e9.bin:3001")
    files = [winpath(os.path.join(src, n)) for n in ("alpha.bin", "caf\u00e9.bin")]
    exe = transfer("zmodem send to rz", ["send", "--port", "COM11", *files],
                   lambda: Peer(line, dst, ["rz", "-b", "-y"]), exe_first=False)
    check(exe.out() == "", "zmodem send to rz: nothing on a redirected stdout", exe.said())
    got = os.path.join(dst.encode(), b"caf\xe9.bin")
    check(os.path.exists(got) and read(got) == read(os.path.join(src, "caf\u00e9.bin")),
          "zmodem send to rz: the name goes out in the ANSI code page", str(sorted(os.listdir(dst.encode()))))
    same_files("zmodem send to rz", src, dst, ["alpha.bin"])

    src, dst = folder("zdown", "src"), folder("zdown", "dst")
    make(src, "one.bin:50000", "two.dat:7001")
    exe = transfer("zmodem receive from sz", ["receive", "--port", "COM11", "--json", "--dir", winpath(dst)],
                   lambda: Peer(line, src, ["sz", "-b", "one.bin", "two.dat"]), exe_first=True)
    same_files("zmodem receive from sz", src, dst, ["one.bin", "two.dat"])
    events = exe.events()
    files = [e for e in events if e.get("event") == "file"]
    check([(f["index"], f["file"], f["outcome"], f["saved_as"]) for f in files] ==
          [(1, "one.bin", "complete", "one.bin"), (2, "two.dat", "complete", "two.dat")] and
          events[-1].get("event") == "end" and events[-1].get("result") == "complete",
          "zmodem receive from sz: --json gives each file's outcome and the end", exe.said())
    check(sorted(os.listdir(dst)) == ["one.bin", "two.dat"], "zmodem receive from sz: the private folder is gone",
          str(os.listdir(dst)))

    src, dst = folder("yup", "src"), folder("yup", "dst")
    make(src, "y1.bin:40000", "y2.bin:1500")
    transfer("ymodem send to rb", ["send", "--port", "COM11", "-p", "ymodem",
                                   *[winpath(os.path.join(src, n)) for n in ("y1.bin", "y2.bin")]],
             lambda: Peer(line, dst, ["rb", "-b", "-y"]), exe_first=False)
    same_files("ymodem send to rb", src, dst, ["y1.bin", "y2.bin"])

    src, dst = folder("ydown", "src"), folder("ydown", "dst")
    make(src, "y3.bin:30000")
    transfer("ymodem receive from sb", ["receive", "--port", "COM11", "-p", "ymodem", "--dir", winpath(dst)],
             lambda: Peer(line, src, ["sb", "-b", "y3.bin"]), exe_first=True)
    same_files("ymodem receive from sb", src, dst, ["y3.bin"])

    src, dst = folder("kup", "src"), folder("kup", "dst")
    make(src, "k1.bin:20000", "k2.bin:777")
    transfer("kermit send to C-Kermit", ["send", "--port", "COM11", "-p", "kermit",
                                         *[winpath(os.path.join(src, n)) for n in ("k1.bin", "k2.bin")]],
             lambda: kermit(line, dst, "receive"), exe_first=False)
    same_files("kermit send to C-Kermit", src, dst, ["k1.bin", "k2.bin"])

    src, dst = folder("kdown", "src"), folder("kdown", "dst")
    make(src, "k3.bin:20000")
    transfer("kermit receive from C-Kermit", ["receive", "--port", "COM11", "-p", "kermit", "--dir", winpath(dst)],
             lambda: kermit(line, src, "k3.bin"), exe_first=True)
    same_files("kermit receive from C-Kermit", src, dst, ["k3.bin"])


def exe_to_exe():
    """Two quillon.exe over COM12 and COM13, with the receive folder's name rules."""
    cases = [
        # protocol, receive options, files sent, a file already there, the names it keeps, the first one's
        # name in the transfer
        ("zmodem", [], ["one.bin:40000", "two.bin:5000"], "one.bin", ["one.bin=one.1.bin", "two.bin"], "one.bin"),
        ("kermit", ["--overwrite"], ["k.bin:15000"], "k.bin", ["k.bin"], "k.bin"),
        ("ymodem-g", [], ["g.bin:30000"], None, ["g.bin"], "g.bin"),
        ("xmodem-1k", ["--as", "named.bin"], ["x.bin:9000"], None, ["x.bin=named.bin"], "named.bin"),
    ]
    for protocol, options, entries, existing, kept, first in cases:
        case = "two quillon.exe, " + protocol
        src, dst = folder("self", protocol, "src"), folder("self", protocol, "dst")
        make(src, *entries)
        old = b"already here"
        if existing:
            with open(os.path.join(dst, existing), "wb") as f:
                f.write(old)
        receiver = Exe(["receive", "--port", "COM13", "-p", protocol, "-v", "--dir", winpath(dst), *options])
        time.sleep(0.5)
        names = [e.split(":")[0] for e in entries]
        sender = Exe(["send", "--port", "COM12", "-p", protocol, *[winpath(os.path.join(src, n)) for n in names]])
        sent, got = sender.wait(60), receiver.wait(60)
        sender.kill()
        receiver.kill()
        check(sent == 0 and got == 0, "%s: both end with 0" % case, sender.said() + "\n" + receiver.said())
        same_files(case, src, dst, kept)
        if existing and "--overwrite" not in options:
            check(read(os.path.join(dst, existing)) == old and
                  "one.bin exists in %s; the received file is kept as one.1.bin" % winpath(dst) in receiver.err(),
                  "%s: a file of the same name stays, the received one beside it" % case, receiver.said())
        check("receive: %s: complete" % first in receiver.err(),
              "%s: -v gives each file's result on stderr" % case, receiver.said())


def several_folders():
    """Files from two folders in one send, through the links the tool makes."""
    case = "two quillon.exe, files from two folders"
    one, two, dst = folder("folders", "one"), folder("folders", "two"), folder("folders", "dst")
    make(one, "a.bin:20000")
    make(two, "b.bin:3000")
    receiver = Exe(["receive", "--port", "COM13", "--dir", winpath(dst)])
    time.sleep(0.5)
    sender = Exe(["send", "--port", "COM12", winpath(os.path.join(one, "a.bin")), winpath(os.path.join(two, "b.bin"))])
    sent, got = sender.wait(60), receiver.wait(60)
    sender.kill()
    receiver.kill()
    check(sent == 0 and got == 0, "%s: both end with 0" % case, sender.said() + "\n" + receiver.said())
    same_files(case, one, dst, ["a.bin"])
    same_files(case, two, dst, ["b.bin"])


def console_progress():
    """On a console (Wine makes one on a terminal) the sender draws its
    progress line; the receiver, its output redirected, shows nothing."""
    src, dst = folder("console", "src"), folder("console", "dst")
    make(src, "shown.bin:30000")
    receiver = Exe(["receive", "--port", "COM13", "--dir", winpath(dst)])
    time.sleep(0.5)
    command = shlex.join(["wine", os.path.join(TOOL, "quillon.exe"), "send", "--port", "COM12",
                          winpath(os.path.join(src, "shown.bin"))])
    try:
        shown = subprocess.run(["script", "-qfc", command, "/dev/null"], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60, env={**os.environ, **LOCALE}).stdout.decode("latin-1")
    except subprocess.TimeoutExpired:
        shown = "(timed out)"
    got = receiver.wait(30)
    receiver.kill()
    # The console's own redrawing taken out (it wraps what it passes on, and
    # moves the cursor over blanks instead of writing them).
    text = shown
    while re.search(r"\x1b\[[0-9;?]*[A-Za-z]", text):
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    bare = text.replace(" ", "")
    check("shown.bin30000of30000bytes" in bare and "send:completeafter" in bare, "a console shows the progress line",
          repr(text[-400:]))
    arrived = read(os.path.join(dst, "shown.bin")) == read(os.path.join(src, "shown.bin"))
    check(got == 0 and receiver.out() == "" and arrived, "redirected output shows nothing; the file arrives",
          receiver.said())


def demo_over_ports():
    status, exe = run(["demo", "--ports", "COM12,COM13", "--files", "2", "--size", "3000",
                       "--protocols", "xmodem,ymodem,zmodem,kermit"], 120)
    check(status == 0 and "Ports COM12 <-> COM13; files in " in exe.out() and exe.out().count(": intact") == 4,
          "demo over two ports checks each protocol's files", exe.said())


def ports_list():
    # A port the device map names, as a driver enters it.
    subprocess.run(["wine", "reg", "add", "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM", "/v", "\\Device\\QuillonTest",
                    "/t", "REG_SZ", "/d", "COM77", "/f"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    status, exe = run(["ports"], 20)
    rows = [line.split() for line in exe.out().splitlines()]
    check(status == 0 and ["COM77", "\\Device\\QuillonTest"] in rows and rows[0] == ["PORT", "DEVICE"],
          "ports lists what the registry's device map holds", exe.said())


def converse(cable, exe, sent, reply, timeout, end_timeout):
    """Pipes sent into exe, reads the cable's far end until it has come (or
    timeout), answers reply and waits for exe to end; the bytes seen and its
    exit status. The cable is stopped."""
    far = os.open(cable.linux_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    exe.process.stdin.write(sent)
    exe.process.stdin.close()
    seen = b""
    deadline = time.monotonic() + timeout
    while sent not in seen and time.monotonic() < deadline:
        if select.select([far], [], [], 0.1)[0]:
            seen += os.read(far, 64)
    os.write(far, reply)
    status = exe.wait(end_timeout)
    exe.kill()
    os.close(far)
    cable.stop()
    return seen, status


def term():
    cable = Cable("term", ["COM15"])
    exe = Exe(["term", "--port", "COM15"], stdin=subprocess.PIPE)
    seen, status = converse(cable, exe, b"ping", b"pong", 10, 15)
    check(seen == b"ping", "term: piped input goes down the line", repr(seen))
    check(status == 0 and exe.out() == "pong", "term: the line's bytes reach stdout; it ends once input has ended",
          exe.said())


def flow_choices():
    """Each --flow gives its settings whatever an earlier program left on the
    port (Wine maps them to the pty's termios): none turns RTS/CTS and XON/XOFF
    off, keep leaves them, xonxoff turns XON/XOFF on (the DLL's code sets only
    its characters) and RTS/CTS off, rtscts turns XON/XOFF off."""
    import termios
    # option, (RTS/CTS, XON/XOFF) before, (RTS/CTS, XON/XOFF) after
    rows = (("none", (True, True), (False, False)),
            ("keep", (True, True), (True, True)),
            ("xonxoff", (True, False), (False, True)),
            ("rtscts", (False, True), (True, False)))
    for option, before, after in rows:
        cable = Cable("flow", ["COM15"])
        port_end = cable.ends[0]
        fd = os.open(port_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        attrs = termios.tcgetattr(fd)
        attrs[2] = attrs[2] | termios.CRTSCTS if before[0] else attrs[2] & ~termios.CRTSCTS
        both = termios.IXON | termios.IXOFF
        attrs[0] = attrs[0] | both if before[1] else attrs[0] & ~both
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        status, exe = run(["term", "--port", "COM15", "--flow", option], 20, stdin=subprocess.DEVNULL)
        # Read while the cable still runs: its end closed, the pty answers no more.
        attrs = termios.tcgetattr(fd)
        os.close(fd)
        cable.stop()
        xonxoff = attrs[0] & both
        # XON/XOFF on is both switches; off is neither.
        got = (bool(attrs[2] & termios.CRTSCTS), xonxoff == both if after[1] else xonxoff != 0)
        check(status == 0 and got == after,
              "term --flow %s: RTS/CTS %s, XON/XOFF %s" % (option, "on" if after[0] else "off",
                                                           "on" if after[1] else "off"),
              "termios %r; %s" % (attrs[:3], exe.said()))


def modem_call():
    """dial through the TAPI32 double, whose "Wine Modem B" hands over COM6."""
    # Wine's own Windows Telephony has no modems: the library's text, and where the list comes from.
    status, exe = run(["modems"], 20)
    check(status == 1 and exe.err().splitlines() == [
        "quillon: There is no modem installed on your PC. (the modems are the data modems Windows Telephony lists, "
        "under Phone and Modem in the Control Panel)"], "modems without any says where the modems come from",
        exe.said())
    here = folder("modem")
    for f in ("quillon.exe", "QuillonWin32.dll"):
        shutil.copy(os.path.join(TOOL, f), here)
    shutil.copy(os.path.join(BUILD, "tapi_double", "tapi32.dll"), here)
    env = {"WINEDLLOVERRIDES": os.environ.get("WINEDLLOVERRIDES", "") + ";tapi32=n"}
    status, exe = run(["modems"], 20, folder=here, env=env)
    index = next((line.split()[0] for line in exe.out().splitlines() if line.endswith("Wine Modem B")), None)
    check(status == 0 and index is not None and "COM6" in exe.out(), "modems lists the data modems", exe.said())
    if index is None:
        return
    cable = Cable("call", ["COM6"])
    exe = Exe(["dial", "5550100", "--modem", index], stdin=subprocess.PIPE, folder=here, env=env)
    seen, status = converse(cable, exe, b"ring", b"back", 15, 20)
    check(seen == b"ring" and status == 0 and exe.out() == "back" and "line: connected" in exe.err(),
          "dial: the call connects and carries bytes both ways", "seen %r; %s" % (seen, exe.said()))

    # Waiting for a call that does not come, until Ctrl-C.
    exe = Exe(["answer", "--modem", index], folder=here, env=env)
    deadline = time.monotonic() + 15
    while "Waiting for a call" not in exe.err() and exe.process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    exe.process.send_signal(signal.SIGINT)
    status = exe.wait(5)
    exe.kill()
    check(status == 130 and "Waiting for a call on modem %s." % index in exe.err(),
          "answer: waits for a call until Ctrl-C, then exits 130", exe.said())


def wait_for_bytes(exe, enough, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if any(e.get("bytes", 0) >= enough for e in exe.events() if e.get("event") == "progress"):
                return True
        except ValueError:
            pass  # a line being written
        if exe.process.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def ctrl_c():
    """Ctrl-C (Wine's SIGINT reaches the console handler) while a file moves,
    on a line paced at 19200 baud, each case on a cable of its own."""
    cable = Cable("stop-recv", ["COM14"], "--baud", "19200")
    line = cable.linux_end
    src, dst = folder("stop-recv", "src"), folder("stop-recv", "dst")
    make(src, "big.bin:100000")
    old = b"the file that was here"
    with open(os.path.join(dst, "big.bin"), "wb") as f:
        f.write(old)
    exe = Exe(["receive", "--port", "COM14", "--json", "--overwrite", "--dir", winpath(dst)])
    time.sleep(0.5)
    peer = Peer(line, src, ["sz", "-b", "big.bin"])
    moving = wait_for_bytes(exe, 2048)
    check(moving, "Ctrl-C, receive: the file moves", exe.said())
    exe.process.send_signal(signal.SIGINT)
    status = exe.wait(5)
    peer_ended = peer.wait(3) is not None
    exe.kill()
    peer.kill()
    check(status == 130 and "stopped by Ctrl-C" in exe.err(), "Ctrl-C, receive: exits 130 and says so", exe.said())
    events = exe.events() or [{}]
    files = [e for e in events if e.get("event") == "file"]
    check(events[-1].get("result") == "interrupted" and len(files) == 1 and files[0]["outcome"] == "failed" and
          files[0]["saved_as"] == "big.bin.part", "Ctrl-C, receive: the part is reported as big.bin.part", exe.said())
    part = read(os.path.join(dst, "big.bin.part")) if os.path.exists(os.path.join(dst, "big.bin.part")) else b""
    left = sorted(os.listdir(dst))
    check(read(os.path.join(dst, "big.bin")) == old and 0 < len(part) < 100000 and
          read(os.path.join(src, "big.bin")).startswith(part) and left == ["big.bin", "big.bin.part"],
          "Ctrl-C, receive: the old file stays, the part beside it, nothing else", str(left))
    check(peer_ended, "Ctrl-C, receive: sz hears the cancel and ends", peer.text())
    cable.stop()

    cable = Cable("stop-send", ["COM16"], "--baud", "19200")
    line = cable.linux_end
    src, dst = folder("stop-send", "src"), folder("stop-send", "dst")
    make(src, "big.bin:100000")
    peer = kermit(line, dst, "receive")
    time.sleep(0.3)
    exe = Exe(["send", "--port", "COM16", "-p", "kermit", "--json", winpath(os.path.join(src, "big.bin"))])
    check(wait_for_bytes(exe, 2048), "Ctrl-C, send: the file moves", exe.said())
    exe.process.send_signal(signal.SIGINT)
    status = exe.wait(5)
    peer_ended = peer.wait(3) is not None
    exe.kill()
    peer.kill()
    check(status == 130 and "the far end was told to stop" in exe.err(), "Ctrl-C, send: exits 130, the far end told",
          exe.said())
    check(peer_ended, "Ctrl-C, send: C-Kermit hears the error packet and ends", peer.text())
    cable.stop()


def main():
    global BUILD, TOOL, LINESIM, WORK
    BUILD, TOOL, LINESIM, WORK = sys.argv[1:5]
    os.makedirs(WORK, exist_ok=True)
    started = time.monotonic()
    cables = [Cable("peer", ["COM11"]), Cable("self", ["COM12", "COM13"])]
    cases = [usage_cases, unopenable_port, lambda: lrzsz_and_kermit(cables[0].linux_end), exe_to_exe,
             several_folders, console_progress, demo_over_ports, ports_list, term, flow_choices, modem_call, ctrl_c]
    names = ["usage", "unopenable", "peers", "self", "folders", "console", "demo", "ports", "term", "flow", "modem",
             "ctrl-c"]
    chosen = sys.argv[5:] or names
    try:
        for name, case in zip(names, cases):
            if name in chosen:
                case()
    finally:
        for cable in cables:
            cable.stop()
    print("  (quillon.exe cases took %.0f s)" % (time.monotonic() - started), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
