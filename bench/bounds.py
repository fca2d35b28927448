"""What each protocol can reach on a paced line: its efficiency bound.

Efficiency is payload bytes per second over the line rate (baud / 10). The
bound is the payload over the shortest time the protocol's own bytes take:
every byte each side must send, every wait for an answer, and the line's
own turnaround (pty hops and simulator wake-ups, measured by the harness's
ping-pong probe, plus twice the one-way latency). A side's reaction time is
not in it: that is what the bound is there to show.
"""
import functools
import math

BLOCK = {"xmodem": 128, "xmodem-crc": 128, "xmodem-1k": 1024, "ymodem": 1024, "ymodem-g": 1024}
# SOH/STX, number, complement, data, checksum or CRC.
FRAME = {"xmodem": 4, "xmodem-crc": 5, "xmodem-1k": 5, "ymodem": 5, "ymodem-g": 5}
PROBE_KEY = {"xmodem": "133+1", "xmodem-crc": "133+1", "xmodem-1k": "1029+1", "ymodem": "1029+1",
             "ymodem-g": "1029+1"}

# ZModem: what the library's sender escapes. Our receiver's ZRINIT asks
# ESCCTL: every byte with bits 5 and 6 clear (0x00-0x1F, 0x80-0x9F). Without
# it: ZDLE, DLE, XON, XOFF and their high-bit twins.
ESCCTL = bytes(c for c in range(256) if c & 0x60 == 0)
ESC_MIN = bytes([0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93])
Z_SUBPACKET = 1024
Z_WINDOW = 2048  # the buffer our receiver announces
Z_HEX_HEADER = 21  # ** ZDLE B, 14 hex digits, CR LF, XON
# ZFILE/ZRPOS, ZEOF/ZRINIT, ZFIN/ZFIN; the first ZRINIT may go out before
# the sender starts.
Z_CONTROL_ROUNDS = 3

# Kermit, as each pairing negotiates: normal-packet MAXL (or the long-packet
# length), 8th-bit prefixing, block-check length, window.
KERMIT = {
    ("lib", "lib"): (80, True, 1, 1),  # our sender announces 80, our receiver echoes it
    ("lib", "ck-default"): (94, True, 1, 1),
    ("lib", "ck-win1"): (94, True, 1, 1),
    ("ck-default", "lib"): (94, True, 1, 1),
    ("ck-win1", "lib"): (94, True, 1, 1),
    ("ck-win1", "ck-win1"): (94, False, 1, 1),  # both say 'Y': no 8th-bit prefix
    ("ck-default", "ck-default"): (4000, False, 3, 30),
}
K_CONTROL_ROUNDS = 4  # S, F, Z, B and their ACKs (short ones, A left out)


class Line:
    def __init__(self, case, turnaround):
        self.rate = case.baud / 10
        self.latency = case.latency_ms / 1000
        self.turnaround = turnaround

    def extra(self, key):
        return self.turnaround.get(key, 0.0)

    def one_way(self, n, key):
        return n / self.rate + self.latency + self.extra(key) / 2

    def round(self, out, back, key):
        """Out, then the answer, with the line turned round twice."""
        return (out + back) / self.rate + 2 * self.latency + self.extra(key)


def xmodem_time(line, protocol, size, sender):
    block = BLOCK[protocol]
    wire = block + FRAME[protocol]
    key = PROBE_KEY[protocol]
    blocks = math.ceil(size / block)
    # Block 0: our sender's is a block of the current size (STX, 1029 bytes,
    # for the first file, as its wire format says); sb sends a 128-byte one.
    header = wire if sender == "lib" else 133
    if protocol == "ymodem-g":
        # Block 0 answered, the data streamed, EOT, the empty block 0.
        return (line.one_way(1, key) + line.round(header, 1, key) + blocks * wire / line.rate +
                line.round(1, 1, key) + line.one_way(1, key) + line.round(133, 1, key))
    total = line.one_way(1, key) + blocks * line.round(wire, 1, key)
    if protocol == "ymodem":
        # Block 0 with ACK and 'C'; EOT NAK, EOT ACK; 'C', the empty block 0.
        return (total + line.round(header, 2, key) + 2 * line.round(1, 1, key) + line.one_way(1, key) +
                line.round(133, 1, key))
    return total + line.round(1, 1, key)


def zmodem_time(line, sender, receiver, data):
    size = len(data)
    escapes = ESCCTL if receiver == "lib" else ESC_MIN
    share = len(escapes) / 256
    escaped = sum(data.count(bytes([c])) for c in escapes)
    subpackets = math.ceil(size / Z_SUBPACKET)
    trailer = 2 + 2 * (1 + share)  # ZDLE ZCRCx, two CRC bytes escaped as often as data
    header = 3 + 7 * (1 + share)  # * ZDLE A, type, position, CRC
    wire = size + escaped + subpackets * trailer
    control = Z_CONTROL_ROUNDS * line.round(30, Z_HEX_HEADER, "96+6")
    if receiver != "lib" or sender != "lib":
        # No window (rz announces none; sz answers a buffer size with ZCRCQ
        # and goes on): one header, then the data streamed.
        return control + (header + wire) / line.rate
    # Our sender before our receiver's window: a ZCRCW (and XON) once more
    # than 2048 bytes are out, then the wait for its ZACK, then a new ZDATA
    # header.
    per_window = Z_WINDOW // Z_SUBPACKET + 1
    windows = math.ceil(subpackets / per_window)
    window_wire = wire / windows + header + 1
    return control + windows * line.round(window_wire, Z_HEX_HEADER, "3200+21")


@functools.lru_cache(maxsize=64)
def kermit_packets(data, maxl, eighth, check, stop_past=None):
    """Wire bytes of each data packet, each one filled as far as MAXL lets,
    or, for our sender, closed as soon as the field passes stop_past (its
    encoder ends a packet once the field is longer than MAXL - 9)."""
    prefixes = {ord("#")} | ({ord("&")} if eighth else set()) | {ord("~")}
    cost = []
    for b in range(256):
        c = b & 0x7F
        n = 1 if eighth and b & 0x80 else 0
        n += 2 if c < 0x20 or c == 0x7F or c in prefixes else 1
        cost.append(n)
    long = maxl > 94
    room = maxl - 10 - check if long else maxl - 2 - check
    framing = (8 if long else 5) + check  # MARK LEN SEQ TYPE [LENX1 LENX2 HCHECK] .. CHECK EOL
    packets = []
    used = 0
    for b in data:
        n = cost[b]
        if stop_past is None and used + n > room:
            packets.append(used + framing)
            used = 0
        used += n
        if stop_past is not None and used > stop_past:
            packets.append(used + framing)
            used = 0
    if used:
        packets.append(used + framing)
    return tuple(packets)


def kermit_time(line, sender, receiver, data):
    maxl, eighth, check, window = KERMIT[(sender, receiver)]
    stop_past = maxl - 9 if sender == "lib" else None
    packets = kermit_packets(data, maxl, eighth, check, stop_past)
    ack = 5 + check
    control = K_CONTROL_ROUNDS * line.round(15, 10, "96+6")
    if window > 1:
        # Acknowledgements travel while the next packets go out.
        return control + sum(packets) / line.rate + line.round(0, ack, "96+6")
    # A packet is whole at its block check: the EOL after it travels while
    # the answer is already on its way.
    return control + sum(line.round(p - 1, ack - 1, "96+6") for p in packets) + 2 / line.rate


def efficiency_bound(case, pairing, turnaround, data):
    if case.baud <= 0:
        return None
    line = Line(case, turnaround)
    if pairing.protocol == "zmodem":
        seconds = zmodem_time(line, pairing.sender, pairing.receiver, data)
    elif pairing.protocol == "kermit":
        seconds = kermit_time(line, pairing.sender, pairing.receiver, data)
    else:
        seconds = xmodem_time(line, pairing.protocol, len(data), pairing.sender)
    return len(data) / (seconds * line.rate)


# Our ZModem sender's fixed pause before its ZFIN (its wire behaviour: the
# batch ends with a 10 ms sleep, ZFIN, a 10 ms sleep, the receiver's ZFIN; the
# second sleep ends when that answer comes).
Z_PAUSE_BEFORE_ZFIN = 0.010


def zmodem_windows(pairing, size):
    """The ZACK rounds a ZModem pairing must wait for: only our sender before
    our receiver's 2048-byte window stops for them."""
    if pairing.sender != "lib" or pairing.receiver != "lib":
        return 0
    subpackets = math.ceil(size / Z_SUBPACKET)
    return math.ceil(subpackets / (Z_WINDOW // Z_SUBPACKET + 1))


def unpaced_zmodem_floor(pairing, size, data_bytes, peer_wall, peer_bytes, turnaround):
    """The shortest wall time a ZModem row can reach on the unpaced pty, where
    no baud rate bounds it: the bytes its own wire format puts on the line,
    carried at the rate lrzsz against itself reached through the same
    simulator, plus the waits the format adds (a round trip per window, our
    sender's pause before ZFIN)."""
    if not (peer_wall and peer_bytes and data_bytes):
        return None
    seconds = data_bytes * peer_wall / peer_bytes
    seconds += zmodem_windows(pairing, size) * turnaround.get("3200+21", 0.0)
    if pairing.sender == "lib":
        seconds += Z_PAUSE_BEFORE_ZFIN
    return seconds
