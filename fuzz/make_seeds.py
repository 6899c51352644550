#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are kept in the repository; this script only documents how they were made
and makes them again. Inputs found by a fuzzer that crashed it are added by hand
(named crash-<what>) and are not written here.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def utf16(text):
    return text.encode("utf-16-le")


# ----------------------------------------------------------------- reparse data

def junction(substitute, printed):
    names = utf16(substitute) + b"\0\0" + utf16(printed) + b"\0\0"
    sub_len = len(utf16(substitute))
    fields = struct.pack("<HHHH", 0, sub_len, sub_len + 2, len(utf16(printed)))
    return struct.pack("<IHH", 0xA0000003, len(fields) + len(names), 0) + fields + names


def symlink(substitute, printed, flags):
    names = utf16(printed) + utf16(substitute)
    print_len = len(utf16(printed))
    fields = struct.pack("<HHHHI", print_len, len(utf16(substitute)), 0, print_len, flags)
    return struct.pack("<IHH", 0xA000000C, len(fields) + len(names), 0) + fields + names


def reparse_seeds():
    write("reparse_data", "junction", junction("\\??\\C:\\Daten\\Ziel", "C:\\Daten\\Ziel"))
    write("reparse_data", "junction-volume",
          junction("\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", ""))
    write("reparse_data", "symlink-absolute", symlink("\\??\\C:\\Programme", "C:\\Programme", 0))
    write("reparse_data", "symlink-relative", symlink("..\\Geschwister\\Datei.txt", "..\\Geschwister\\Datei.txt", 1))
    write("reparse_data", "symlink-astral", symlink("\U0001F600\\x", "\U0001F600\\x", 1))
    write("reparse_data", "other-tag", struct.pack("<IHH", 0x80000017, 8, 0) + b"\x01\x02\x03\x04\x05\x06\x07\x08")
    write("reparse_data", "junction-cut", junction("\\??\\C:\\Ziel", "C:\\Ziel")[:22])


# ----------------------------------------------------------------- stream lists

def stream_entry(name, size, last):
    encoded = utf16(name)
    length = 24 + len(encoded)
    padded = (length + 7) & ~7
    header = struct.pack("<IIqq", 0 if last else padded, len(encoded), size, (size + 4095) & ~4095)
    return (header + encoded).ljust(padded if not last else length, b"\0")


def stream_seeds():
    write("stream_entries", "two-entries",
          stream_entry("::$DATA", 1234, False) + stream_entry(":Zone.Identifier:$DATA", 26, True))
    write("stream_entries", "three-entries",
          stream_entry("::$DATA", 0, False) + stream_entry(":\U0001F600:$DATA", 5, False) +
          stream_entry(":" + "x" * 255 + ":$DATA", 1 << 33, True))
    write("stream_entries", "second-cut",
          (stream_entry("::$DATA", 7, False) + stream_entry(":abc:$DATA", 3, True))[:-4])
    write("stream_entries", "folder-stream", stream_entry(":ordner\uf03astrom:$DATA", 42, True))


# ----------------------------------------------------------------- UTF-8

def json_seeds():
    write("json_text", "name-with-everything", 'zeile\nzwei "zitat" \\ \t Grüße \x01'.encode() + b" \xff\xc3 \xed\xa0\x80")
    write("json_text", "plain", b"a.txt")


def utf8_seeds():
    write("utf8_codec", "german", "Grüße aus Köln, Maß und Übermaß".encode())
    write("utf8_codec", "astral", "Datei \U0001F600 \U0010FFFF".encode())
    write("utf8_codec", "invalid", b"\xff\xfe abc \xc3 \xe2\x82 \x80\xbf end \xc3")
    write("utf8_codec", "overlong-surrogate", b"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xed\xbf\xbf \xf4\x90\x80\x80 \xf5\x80")
    write("utf8_codec", "escapes-as-text", "\udc80\udcff".encode("utf-8", "surrogatepass") + b"\x00zero")
    write("utf8_codec", "wide-units", struct.pack("<8I", 0x41, 0xE4, 0x20AC, 0x1F600, 0x10FFFF, 0xDC80, 0x110000, 0))


# ----------------------------------------------------------------- wsprintfW recipes
# See fuzz_wsprintf.cpp: a mode byte, then pieces (0/1 literal, 2 "%%", 3+ a conversion).

CONVERSIONS = ["d", "i", "ld", "hd", "I32d", "c", "lc", "C", "hc", "u", "x", "X", "lu", "lx", "hu", "hx",
               "I32x", "I64d", "I64i", "I64u", "I64x", "I64X", "s", "ls", "S", "hs"]
TYPES = ["int", "unsigned", "int64", "uint64", "wide", "narrow"]
TYPE_OF = {c: ("wide" if c in ("s", "ls") else "narrow" if c in ("S", "hs") else
               "int64" if c in ("I64d", "I64i") else "uint64" if c.startswith("I64") else
               "unsigned" if c[-1] in "uxX" else "int") for c in CONVERSIONS}


def character(c):
    code = ord(c)
    if code < 0xC0:
        return bytes([code])
    return bytes([0xC0 | (code >> 16), (code >> 8) & 0xFF, code & 0xFF])


def literal(text):
    out = b""
    for start in range(0, len(text), 15):  # at most 15 characters per piece
        chunk = text[start:start + 15]
        out += bytes([0, len(chunk)]) + b"".join(character(c) for c in chunk)
    return out


def conversion(name, value, left=False, zero=False, alternate=False, width=None, precision=None,
               unterminated=False):
    flags = (1 if left else 0) | (2 if zero else 0) | (4 if alternate else 0)
    out = b""
    if width is not None:
        flags |= 0x10
        out += bytes([width & 0xFF, width >> 8])
    if precision is not None:
        flags |= 0x20 | 0x40
        out += bytes([precision])
    out = bytes([3, CONVERSIONS.index(name), flags]) + out
    kind = TYPE_OF[name]
    if kind in ("int", "unsigned"):
        out += struct.pack(">I", value & 0xFFFFFFFF)
    elif kind in ("int64", "uint64"):
        out += struct.pack(">Q", value & 0xFFFFFFFFFFFFFFFF)
    elif kind == "wide":
        # 0x40: the text ends at the precision without a terminator.
        shown = value[:precision] if unterminated else value
        out += bytes([len(value) | (0x40 if unterminated else 0)]) + b"".join(character(c) for c in shown)
    else:
        out += bytes([len(value)]) + value
    return out


def mixed(*pieces):
    return bytes([0]) + b"".join(pieces)


def uniform(kind, *pieces):
    return bytes([1 | (TYPES.index(kind) << 1)]) + b"".join(pieces)


def wsprintf_seeds():
    write("wsprintf", "reparse-line", mixed(conversion("s", "SYMLINK"), literal(": "), conversion("s", "/a/b"),
                                            literal(" -> "), conversion("s", "..\\Ziel"), literal("\n")))
    write("wsprintf", "reparse-label", uniform("unsigned", literal("REPARSE POINT [0x"),
                                               conversion("lx", 0x80000017, zero=True, width=8), literal("]")))
    write("wsprintf", "system-error", uniform("unsigned", literal("Systemfehler "), conversion("lu", 4390),
                                              literal(".\n")))
    write("wsprintf", "fields", mixed(conversion("s", "Ordner", left=True, width=20), literal("|"),
                                      conversion("d", -42, width=6), literal("|"),
                                      conversion("x", 0xBEEF, alternate=True), literal("|"),
                                      conversion("c", ord("ü")), piece_percent()))
    write("wsprintf", "wide-64", uniform("int64", conversion("I64d", -(1 << 63)), literal(" "),
                                         conversion("I64i", (1 << 63) - 1, zero=True, width=30)))
    write("wsprintf", "precision", mixed(conversion("s", "abcdefgh", precision=3), conversion("u", 7, precision=5),
                                         conversion("S", b"Gr\xc3\xbc\xc3\x9fe \xff", width=12),
                                         conversion("hc", 0xC3)))
    write("wsprintf", "precision-unterminated", mixed(conversion("s", "abcdefgh", precision=3, unterminated=True),
                                                      literal("|"), conversion("ls", "xyz", width=5, left=True)))


def piece_percent():
    return bytes([2])


# ----------------------------------------------------------------- command lines

def command_line_seeds():
    seeds = {
        "subtotals": [b"-s:2", b"/tmp"],
        "usage-slash": [b"/h"],
        "all-listings": [b"-la", b"-j", b"-c", b"-p", b"-a", b"/"],
        "relative": [b"-x", b"sub", b"sub/deeper/..", b"./sub//deeper/"],
        "invalid-folder": [b"/usr/", b"/nicht/vorhanden"],
        "depth-clamped": [b"-S:99999999999", b"-s:-7", b"."],
        "syntax-error": [b"-Q", b"/"],
        "slash-folder-and-option": [b"/q", b"/usr", b"/W"],
        "bytes": [b"\xff\xfe/x", b"Ordner mit Leerzeichen"],
        "empty-argument": [b"-n", b""],
    }
    for name, arguments in seeds.items():
        write("command_line", name, b"\0".join(arguments))
    # Longer than any path buffer holds.
    write("command_line", "too-long", b"-q\0" + b"Ordner/" * 4700)


# ----------------------------------------------------------------- Windows command lines

def windows_command_line_seeds():
    seeds = {
        "quoted-backslash": 'dirometer.exe "D:\\Daten\\" -q',
        "two-folders": '"C:\\Program Files\\dirometer.exe" "D:\\Meine Daten\\" "E:\\x\\\\" -s:2',
        "device-forms": 'dirometer \\\\?\\C:\\ \\\\.\\Z:\\tmp \\\\?\\UNC\\server\\share\\ '
                        '\\\\?\\Volume{3c5a2b1e-0000-0000-0000-100000000000}\\',
        "shares-and-blanks": 'dirometer\t\\\\server\\share  ""  "a""b" \\\\\\"',
    }
    for name, text in seeds.items():
        write("windows_command_line", name, utf16(text))


# ----------------------------------------------------------------- mountinfo
# Eight bytes (mount id: 3 bytes, major: 2, minor: 3, little-endian), then the text.

def mountinfo_seeds():
    lines = (b"22 28 0:21 / /proc rw,relatime - proc proc rw\n"
             b"28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
             b"40 28 7:0 / /mnt/ext\\040vol rw,relatime - ext4 /dev/loop0 rw\n"
             b"41 28 0:55 / /tmp/m rw,nosuid,nodev shared:7 master:2 - fuseblk /tmp/v\\040img\\134x\\377 rw\n")
    write("mountinfo", "by-device", struct.pack("<I", 0)[:3] + struct.pack("<H", 7) + bytes([0, 0, 0]) + lines)
    write("mountinfo", "by-id", struct.pack("<I", 41)[:3] + struct.pack("<H", 0) + bytes([0, 0, 0]) + lines)
    write("mountinfo", "short-lines", struct.pack("<I", 5)[:3] + b"\0\0\0\0\0" +
          b"5 1 0:1 / / rw -\n5 1 0:1 / / rw - x\n5 1 0:1\n\\04\\9\\400 tail\\")


# ----------------------------------------------------------------- MFT records
# The same bytes go to every parser of the target: a boot sector, a file record (with
# its fixups as on the volume), a run list, an attribute list.

def pad8(data):
    return data + bytes(-len(data) % 8)


def attribute(kind, body, name="", non_resident=False):
    """An attribute header with its name, then body (a resident value or the
    non-resident fields from offset 0x10 on, run list included)."""
    name_bytes = utf16(name)
    if non_resident:
        header_size = 0x40
        runs_at = len(pad8(bytes(header_size + len(name_bytes))))
        fields, runs = body
        head = struct.pack("<IIBBHHH", kind, 0, 1, len(name), header_size, 0, 0)
        rest = fields[:0x10] + struct.pack("<HBBI", runs_at, 0, 0, 0) + fields[0x18:]
        data = pad8(head + rest + name_bytes) + runs
    else:
        value_at = len(pad8(bytes(0x18 + len(name_bytes))))
        head = struct.pack("<IIBBHHHIHBB", kind, 0, 0, len(name), 0x18, 0, 0, len(body), value_at, 0, 0)
        data = pad8(head + name_bytes) + body
    data = pad8(data)
    return data[:4] + struct.pack("<I", len(data)) + data[8:]


def file_name(space, name):
    return attribute(0x30, struct.pack("<Q", 5) + bytes(0x38) + bytes([len(name), space]) + utf16(name))


def non_resident_data(name, size, runs):
    fields = struct.pack("<QQ", 0, (size + 4095) // 4096) + bytes(8) + struct.pack("<QQQ", size, size, size)
    return attribute(0x80, (fields, runs), name, non_resident=True)


def file_record(attributes, links, number, base=0):
    record = bytearray(1024)
    body = b"".join(attributes) + struct.pack("<I", 0xFFFFFFFF) + bytes(4)
    struct.pack_into("<4sHHQHHHHIIQHHI", record, 0, b"FILE", 0x30, 3, 0, 1, links, 0x38, 1,
                     0x38 + len(body), 1024, base, 0, 0, number)
    record[0x38:0x38 + len(body)] = body
    struct.pack_into("<H", record, 0x30, 0x4242)
    for block in range(2):
        end = 512 * (block + 1) - 2
        record[0x32 + 2 * block:0x34 + 2 * block] = record[end:end + 2]
        record[end:end + 2] = b"\x42\x42"
    return bytes(record)


def mft_seeds():
    boot = bytearray(512)
    boot[3:11] = b"NTFS    "
    struct.pack_into("<HB", boot, 0x0B, 512, 8)
    struct.pack_into("<Q", boot, 0x30, 4)
    struct.pack_into("<b", boot, 0x40, -10)
    write("mft_record", "boot-sector", bytes(boot))
    write("mft_record", "file-with-names-and-streams", file_record([
        file_name(1, "Ein langer Name.bin"), file_name(2, "EINLAN~1.BIN"), file_name(0, "zweiter"),
        non_resident_data("", 3000, b"\x11\x01\x30\x00"),
        attribute(0x80, b"v" * 10, "klein"),
        non_resident_data("gross", 100000, b"\x11\x19\x40\x21\x02\x00\x01\x01\x05\x00"),
    ], 3, 77))
    entries = b"".join(struct.pack("<IHBBQQH", 0x30, 0x20, 0, 0x1A, 0, ref, 0) + bytes(6)
                       for ref in (77 | 3 << 48, 90 | 1 << 48, 77 | 3 << 48))
    write("mft_record", "attribute-list", entries)
    write("mft_record", "extension-record", file_record([attribute(0x20, entries), file_name(1, "b")], 0, 90, 77))
    write("mft_record", "run-list", b"\x21\x18\x34\x56\x11\x04\xF0\x01\x05\x00")


# ----------------------------------------------------------------- folder indexes
# cluster-size byte, the $BITMAP byte, root length (2 bytes), the $INDEX_ROOT value, then
# the allocation.

def file_name_value(name, parent=5):
    return struct.pack("<Q", parent) + bytes(0x38) + bytes([len(name), 1]) + utf16(name)


def index_entry(record, name, sub_node=None):
    key = file_name_value(name) if name else b""
    flags = (1 if sub_node is not None else 0) | (0 if name else 2)
    entry = pad8(struct.pack("<QHHI", record | 1 << 48, 0, len(key), flags) + key)
    if sub_node is not None:
        entry += struct.pack("<Q", sub_node)
    return entry[:8] + struct.pack("<H", len(entry)) + entry[10:]


def index_node(entries, first, has_sub_nodes):
    body = b"".join(entries)
    return struct.pack("<IIIB3x", first, first + len(body), first + len(body), 1 if has_sub_nodes else 0) + \
        bytes(first - 0x10) + body


def index_block(vcn, entries, has_sub_nodes, size=4096):
    block = bytearray(b"INDX" + bytes(12) + struct.pack("<Q", vcn) + index_node(entries, 0x28, has_sub_nodes))
    block += bytes(size - len(block))
    struct.pack_into("<HH", block, 4, 0x28, size // 512 + 1)
    struct.pack_into("<H", block, 0x28, 0x4242)
    for i in range(size // 512):
        end = 512 * (i + 1) - 2
        block[0x2A + 2 * i:0x2C + 2 * i] = block[end:end + 2]
        block[end:end + 2] = b"\x42\x42"
    return bytes(block)


def index_root(entries, has_sub_nodes):
    return struct.pack("<IIIB3x", 0x30, 1, 4096, 1) + index_node(entries, 0x10, has_sub_nodes)


def index_seeds():
    small = index_root([index_entry(64, "a"), index_entry(65, "B"), index_entry(0, "")], False)
    write("file_name_index", "root-alone", bytes([3, 0]) + struct.pack("<H", len(small)) + small)
    root = index_root([index_entry(70, "m", 0), index_entry(0, "", 1)], True)
    blocks = index_block(0, [index_entry(60, "b"), index_entry(61, "d"), index_entry(0, "")], False) + \
        index_block(1, [index_entry(80, "p"), index_entry(0, "")], False)
    write("file_name_index", "two-levels", bytes([3, 3]) + struct.pack("<H", len(root)) + root + blocks)
    write("ntfs_upcase", "ascii-names", b"".join(struct.pack("<HH", c, c - 32) for c in range(0x61, 0x7B)) +
          bytes(512 - 26 * 4) + utf16("abc\0ABC\0Abd"))
    write("ntfs_upcase", "non-ascii", struct.pack("<HH", 0xE4, 0xC4) + bytes(508) + utf16("\u00e4rger\0\u00c4RGER\0z"))


if __name__ == "__main__":
    reparse_seeds()
    stream_seeds()
    utf8_seeds()
    json_seeds()
    wsprintf_seeds()
    command_line_seeds()
    windows_command_line_seeds()
    mountinfo_seeds()
    mft_seeds()
    index_seeds()
