#!/usr/bin/env python3
"""Writes the seed corpus: valid frames for each fuzz target, as a sound
peer sends them. Run it again after changing a target's input layout."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def crc32(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


ZDLE = 0x18


def zescape(data, all_controls=False):
    out = bytearray()
    for c in data:
        if (c & 0x60) == 0 and (all_controls or c in (0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93)):
            out += bytes([ZDLE, c ^ 0x40])
        else:
            out.append(c)
    return bytes(out)


def pos(p):
    return bytes([p & 255, (p >> 8) & 255, (p >> 16) & 255, (p >> 24) & 255])


def zhex(t, b):
    raw = bytes([t]) + b
    raw += crc16(raw).to_bytes(2, "big")
    return b"**\x18B" + raw.hex().encode() + b"\r\x8a\x11"


def zbin(t, b):
    raw = bytes([t]) + b
    raw += crc16(raw).to_bytes(2, "big")
    return b"*\x18A" + zescape(raw)


# A subpacket with a 16-bit check value, or (wide) a 32-bit one.
def zsub(data, end, all_controls=False, wide=False):
    covered = data + end.encode()
    check = crc32(covered).to_bytes(4, "little") if wide else crc16(covered).to_bytes(2, "big")
    return zescape(data, all_controls) + bytes([ZDLE]) + end.encode() + zescape(check, all_controls)


# A binary header and subpackets with 32-bit check values (ZDLE 'C').
def zbin32(t, b):
    raw = bytes([t]) + b
    raw += crc32(raw).to_bytes(4, "little")
    return b"*\x18C" + zescape(raw)


def zsub32(data, end, all_controls=False):
    return zsub(data, end, all_controls, wide=True)


def kpacket(t, seq, data):
    body = bytes([len(data) + 3 + 32, seq + 32]) + t.encode() + data
    s = sum(body)
    return b"\x01" + body + bytes([((s + ((s & 0xC0) >> 6)) & 0x3F) + 32]) + b"\r"


def xblock(number, data, size, crc):
    data = data.ljust(size, b"\x1a")
    head = bytes([0x02 if size == 1024 else 0x01, number, 255 - number])
    check = crc16(data).to_bytes(2, "big") if crc else bytes([sum(data) & 0xFF])
    return head + data + check


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# The first byte: the length of the pieces the stream arrives in, less one.
write("zmodem_header", "zrqinit", b"\x00" + b"rz\r" + zhex(0, pos(0)))
write("zmodem_header", "zrinit", b"\x06" + zhex(1, bytes([0, 4, 0, 0x23])))
write("zmodem_header", "zrpos_zfin", b"\x02" + zhex(9, pos(123456)) + zhex(8, pos(0)))
write("zmodem_header", "bin_zfile_zdata", b"\x04" + zbin(4, pos(0)) + zbin(10, pos(0x18181818)))
write("zmodem_header", "noise_then_zeof", b"\x00" + b"\x11\x13garbage**" + zhex(11, pos(4096)))
write("zmodem_header", "cancel", b"\x02" + b"\x18" * 8)
write("zmodem_header", "zrinit_cut_then_zrpos",
      b"\x0b" + zhex(1, pos(0x23000000)) + zhex(1, pos(0x23000000))[:12] + zhex(9, pos(0)))
write("zmodem_header", "bin32_zfile_zdata", b"\x03" + zbin32(4, pos(0)) + zbin32(10, pos(0x13111810)) + zbin(11, pos(9)))

info = b"notes.txt\x00" + b"3000 14732554020 100644 0 1 3000\x00"
# The first byte: its top bit a 64-byte output (else 8 KiB), 0x40 32-bit
# check values, the low six bits the length of the pieces the stream arrives
# in, less one.
write("zmodem_subpacket", "file_info", b"\x00" + zsub(info, "k"))
data = bytes(range(256)) * 4
write("zmodem_subpacket", "stream", b"\x00" + zsub(data, "g") + zsub(data[:100], "i") + zsub(b"", "h"))
write("zmodem_subpacket", "escctl", b"\x0c" + zsub(data, "j", True) + zsub(data[:10], "k", True))
write("zmodem_subpacket", "cancel", b"\x02" + zsub(b"abc", "g") + b"\x18" * 5)
write("zmodem_subpacket", "too_long", b"\x85" + zsub(data[:100], "g") + zsub(data[:64], "k"))
write("zmodem_subpacket", "crc32_stream", b"\x47" + zsub32(data, "g") + zsub32(data[:7], "j") + zsub32(b"", "h"))
write("zmodem_subpacket", "eight_kib", b"\x3f" + zsub(data * 8, "i") + zsub(data * 8 + b"x", "h"))

write("kermit_packet", "send_init", kpacket("S", 0, b"~* @-#Y1~"))
write("kermit_packet", "file_data", kpacket("F", 1, b"NOTES.TXT") + kpacket("D", 2, b"Hello#M#J~#a"))
write("kermit_packet", "eof_break", kpacket("Z", 3, b"") + kpacket("B", 4, b""))
write("kermit_packet", "ack_with_init", kpacket("Y", 0, b"~* @-#Y1~  \x31\x45"))
write("kermit_packet", "error", b"noise\x01" + kpacket("E", 5, b"Cancelled"))

# Prefix bytes: control '#', 8th-bit '&' (the top bit set: on), repeat '~'
# (the top bit clear: on).
write("kermit_decode", "plain", b"#&~" + b"Hello, world")
write("kermit_decode", "controls", b"#&~" + b"#M#J#@#?##")
write("kermit_decode", "eighth_bit", b"#\xa6~" + b"&a&#M&&&~")
write("kermit_decode", "repeats", b"#&~" + b"~(a~~#@~\x21b")
write("kermit_decode", "no_repeat", b"#&\xfe" + b"~~~#M")

write("xmodem_block", "checksum128", b"\x00" + xblock(1, b"first block", 128, False))
write("xmodem_block", "crc128", b"\x02" + xblock(2, bytes(range(128)), 128, True))
write("xmodem_block", "crc1024", b"\x03" + xblock(255, bytes(range(256)) * 4, 1024, True))

write("ymodem_header", "name_size", b"\x00" + b"notes.txt\x003000 14732554020 100644".ljust(128, b"\x00"))
write("ymodem_header", "path_name", b"\x00" + b"sub/dir\\c:file.bin\x0012\x00".ljust(128, b"\x00"))
write("ymodem_header", "end_of_batch", b"\x00" + bytes(128))
write("ymodem_header", "long", b"\x01" + (b"n" * 200 + b"\x00" + b"2147483647 0").ljust(1024, b"\x00"))

write("zmodem_file_info", "full", info)
write("zmodem_file_info", "name_only", b"Dir\\Sub/notes.txt\x00")
write("zmodem_file_info", "size_mtime", b"a.bin\x00" + b"123 0 0\x00")

write("kermit_send_init", "nine_fields", b"~* @-#Y1~")
write("kermit_send_init", "thirteen_fields", b"~* @-#Y1~  \x31\x45")
write("kermit_send_init", "short", b"P")
write("kermit_send_init", "file_name", b"NOTES.TXT")

# The received-name steps: the first byte chooses the folder's length (and
# for block 0 the block size in its lowest bit).
write("xmodem_name", "plain", b"\x40" + b"notes.txt\x003000 0 100644".ljust(128, b"\x00"))
write("xmodem_name", "path", b"\x41" + b"../up/c:\\dir/file.bin\x0012\x00".ljust(1024, b"\x00"))
write("xmodem_name", "dot_dot", b"\x10" + b"a/..\x00".ljust(128, b"\x00"))
write("xmodem_name", "long_folder", b"\xc4" + (b"n" * 99 + b"\x00").ljust(128, b"\x00"))
write("zmodem_name", "plain", b"\x20" + info)
write("zmodem_name", "separators", b"\x20" + b"D:\\TEMP\\a b.txt\x0042 0\x00")
write("zmodem_name", "dot_dot", b"\x62" + b"../..\x00")
write("zmodem_name", "long", b"\x62" + b"x" * 120 + b"\x00")
# Kermit's: the second byte chooses 8th-bit prefixing (bit 0) and repeat
# counts (bit 1); the field is encoded as a sender encodes it under them.
write("kermit_name", "plain", b"\x20\x00" + b"name.txt\x001234\x00")
write("kermit_name", "separators", b"\x20\x00" + b"C:\\dir\\a b.txt")
write("kermit_name", "up", b"\x62\x00" + b"../up.txt")
write("kermit_name", "high_and_controls", b"\x30\x00" + b"\xe4\xf6#A#?.txt")
write("kermit_name", "prefixed", b"\x30\x03" + b"my ##1 &C&) #& #~ ~%n.txt")


def arrivals(*writes):
    """The sender's writes as the receive targets read them: a length byte
    (below 128 that many bytes, from 128 on (code - 127) * 64) and the bytes."""
    out = bytearray()
    for w in writes:
        while len(w) >= 128:
            n = min(len(w) // 64, 128)
            out += bytes([127 + n]) + w[: n * 64]
            w = w[n * 64:]
        out += bytes([len(w)]) + w
    return bytes(out)


EOT = b"\x04"
body = bytes(range(256))
write("xmodem_receive", "xmodem", b"\x00" + arrivals(xblock(1, b"hello", 128, False), EOT, EOT))
write("xmodem_receive", "xmodem_crc", b"\x01" + arrivals(xblock(1, body[:128], 128, True),
                                                        xblock(2, b"tail", 128, True), EOT, EOT))
write("xmodem_receive", "xmodem_1k", b"\x02" + arrivals(xblock(1, body * 4, 1024, True),
                                                       xblock(2, b"end", 128, True), EOT, EOT))
ymodem_head = xblock(0, b"notes.txt\x00261 0 100644\x00".ljust(128, b"\x00"), 128, True)
ymodem_end = xblock(0, bytes(128), 128, True)
write("xmodem_receive", "ymodem", b"\x03" + arrivals(ymodem_head, xblock(1, body * 4, 1024, True), EOT, EOT,
                                                    ymodem_end))
write("xmodem_receive", "ymodem_g", b"\x04" + arrivals(ymodem_head, xblock(1, body + b"abcde", 1024, True),
                                                      EOT, EOT, ymodem_end))

zfile_info = b"notes.txt\x00" + b"300 0 100644\x00"
write("zmodem_receive", "one_file", arrivals(
    b"rz\r" + zhex(0, pos(0)),
    zbin(4, pos(0)) + zsub(zfile_info, "k", True),
    zbin(10, pos(0)) + zsub(body, "i", True) + zsub(body[:44], "j", True) + zsub(b"", "h", True),
    zhex(11, pos(300)),
    zhex(8, pos(0)),
    b"OO"))
write("zmodem_receive", "acked", arrivals(
    zhex(0, pos(0)),
    zbin(4, pos(0)) + zsub(b"a.bin\x0010\x00", "k", True),
    zbin(10, pos(0)) + zsub(b"0123456789", "k", True),
    zbin(10, pos(10)) + zsub(b"", "h", True),
    zhex(11, pos(10)),
    zhex(8, pos(0)), b"OO"))
write("zmodem_receive", "crc32_eight_kib", arrivals(
    b"rz\r" + zhex(0, pos(0)),
    zbin32(4, pos(0)) + zsub32(b"big.bin\x008200 14732554020 100644\x00", "k", True),
    zbin32(10, pos(0)) + zsub32((body * 32)[:8192], "j", True) + zsub32(b"12345678", "h", True),
    zhex(11, pos(8200)),
    zhex(8, pos(0)), b"OO"))

write("kermit_receive", "one_file", arrivals(
    kpacket("S", 0, b"~* @-#Y1~"),
    kpacket("F", 1, b"NOTES.TXT"),
    kpacket("D", 2, b"Hello#M#J~#a"),
    kpacket("Z", 3, b""),
    kpacket("B", 4, b"")))
write("kermit_receive", "two_files", arrivals(
    kpacket("S", 0, b"~* @-#Y1~  \x31\x45"),
    kpacket("F", 1, b"A.TXT"), kpacket("A", 2, b"!#123"), kpacket("D", 3, b"abc"), kpacket("Z", 4, b""),
    kpacket("F", 5, b"B.TXT"), kpacket("D", 6, b"&a&b"), kpacket("Z", 7, b""),
    kpacket("B", 8, b"")))
