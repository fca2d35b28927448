"""The Python declarations of examples/bindings against the library: the
named constants against the header's, texts through the feedback buffer, raw
data both ways between two channels and a ZModem batch from one channel to
the other, compared byte for byte.

Usage: exchange.py LIBRARY PORTA PORTB WORKDIR (two ends of one cable).
"""
import ctypes
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "examples", "bindings"))
import quillonwin32  # noqa: E402
from check_bindings import header_constants  # noqa: E402

failed = 0


def check(ok, name, detail=""):
    global failed
    print(("PASS " + name) if ok else ("FAIL %s: %s" % (name, detail)), flush=True)
    if not ok:
        failed += 1
    return ok


def feedback(lib, channel):
    text = ctypes.create_string_buffer(quillonwin32.ChannelFeedbackSize)
    length = ctypes.c_int(-1)
    lib.GetFeedback(channel, text, ctypes.byref(length))
    return text.value.decode("latin-1"), length.value


def pattern(count, seed):
    return bytes((i * seed + (i >> 8)) & 0xFF for i in range(count))


def raw_data(lib, source, target, data):
    """Sends from one channel and takes everything at the other within 5 s."""
    sent = ctypes.c_uint(0)
    lib.SendData(source, data, len(data), ctypes.byref(sent))
    got = bytearray()
    piece = ctypes.create_string_buffer(1024)
    received = ctypes.c_uint(0)
    deadline = time.monotonic() + 5
    while len(got) < len(data) and time.monotonic() < deadline:
        if lib.GetInputDataCount(target) == 0:
            time.sleep(0.002)
            continue
        lib.ReceiveData(target, piece, len(piece), ctypes.byref(received))
        got += piece.raw[: received.value]
    check(sent.value == len(data) and bytes(got) == data,
          "raw data from channel %d to %d arrives byte for byte" % (source, target),
          "sent %d, received %d" % (sent.value, len(got)))


def zmodem(lib, work):
    src, dst = os.path.join(work, "py-src"), os.path.join(work, "py-dst")
    os.makedirs(src)
    os.makedirs(dst)
    files = {"first.bin": pattern(20000, 41), "second.bin": pattern(777, 43)}
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    ok = (lib.XferSetParam(1, 2, 5) == 1 and lib.XferSetWorkDir(1, dst.encode()) == 1
          and lib.XferStart(1) == 1)
    ok = ok and lib.XferSetParam(0, 1, 5) == 1 and lib.XferSetWorkDir(0, src.encode()) == 1
    ok = ok and lib.XferClearAllFiles(0) == 1
    for name in files:
        ok = ok and lib.XferAddFile(0, name.encode()) == 1
    if not check(ok and lib.XferStart(0) == 1, "ZModem: both channels start", feedback(lib, 0)[0]):
        return
    deadline = time.monotonic() + 30
    while True:
        sending, receiving = lib.GetXferStatus(0), lib.GetXferStatus(1)
        if sending in (1, 6) and receiving in (1, 6):
            break
        if time.monotonic() > deadline:
            lib.XferStop(0)
            lib.XferStop(1)
        time.sleep(0.001)
    check(sending == 6 and receiving == 6, "ZModem: both channels end with status 6",
          "%d, %d, %r" % (sending, receiving, feedback(lib, 1)[0]))
    name = ctypes.create_string_buffer(100)
    length = ctypes.c_int(-1)
    lib.XferGetCurrFileName(1, name, ctypes.byref(length))
    check(name.value == b"second.bin" and length.value == 10 and lib.XferGetCurrBytes(1) == 777
          and lib.XferGetCurrFileSize(1) == 777,
          "ZModem: the receiver ends on the last file, all its bytes counted",
          "%r (%d), %d" % (name.value, length.value, lib.XferGetCurrBytes(1)))
    for name, data in files.items():
        path = os.path.join(dst, name)
        got = open(path, "rb").read() if os.path.exists(path) else b""
        check(got == data, "ZModem: %s arrived byte for byte" % name, "%d bytes of %d" % (len(got), len(data)))


def constants():
    """Every named number of the module is the header's, and every one of the header's is there."""
    header = header_constants(os.path.join(here, "..", "..", "include", "QuillonWin32.h"))
    named = {k: v for k, v in vars(quillonwin32).items() if k[:1].isupper() and type(v) is int}
    wrong = sorted(k for k in header if named.get(k) != header[k])
    check(len(header) > 50 and not wrong and set(named) == set(header),
          "the module's constants are the header's, with their values",
          "wrong or missing %s, extra %s" % (wrong, sorted(set(named) - set(header))))


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    library, ports, work = sys.argv[1], sys.argv[2:4], sys.argv[4]
    constants()
    lib = quillonwin32.load(library)
    check(lib.GetPortStatus(8) == 2, "GetPortStatus of channel 8 is 2")
    text, length = feedback(lib, -1)
    check(text == "Communication channel ID is not valid." and length == 38, "the general text comes back whole",
          "%r (%d)" % (text, length))
    for channel, port in enumerate(ports):
        lib.SetPortParam(channel, port.encode(), 115200, 8, 0, 0, 0, 0, 0)
        if not check(lib.OpenPort(channel) == 1 and lib.GetPortStatus(channel) == 1, "OpenPort " + port,
                     feedback(lib, channel)[0]):
            return 1
    raw_data(lib, 0, 1, pattern(5000, 31))
    raw_data(lib, 1, 0, pattern(3000, 17))
    zmodem(lib, work)
    check(lib.ClosePort(0) == 1 and lib.ClosePort(1) == 1 and lib.GetPortStatus(0) == 0, "ClosePort of both channels")
    print("Python: " + ("all passed" if failed == 0 else "%d failed" % failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
