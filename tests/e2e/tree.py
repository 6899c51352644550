"""Fill a folder from a short list of entries, on any file system or on ntfs-3g.

    from tree import fill
    fill(vol.path, [
        {"dir": "Sub"},
        {"file": "a.txt", "size": 1000},
        {"stream": "a.txt", "name": "info", "size": 20},
        {"junction": "J", "print": "C:\\\\Data", "substitute": "\\\\??\\\\C:\\\\Data"},
    ], volume=vol)

Entries are made in list order; every path is relative to the root and its parent
folders are made as needed.  Kinds of entry (the key that names the kind holds the
path):

  {"dir": P}                                  folder
  {"file": P, "size": N}                      file of N deterministic, compressible
                                              bytes (never zeros); "zeros": True for
                                              zeros, "noise": True for incompressible
                                              deterministic bytes, "data": b"..." exact
  {"file": P, "sparse_size": N}               extended to N bytes with truncate
                                              (after any "size" bytes written first)
  {"link": P, "to": Q}                        hard link P to the existing file Q
  {"symlink": P, "to": T}                     POSIX symbolic link holding text T
  {"stream": P, "name": S, "size": N}         named stream = xattr user.S ("data" too)
  {"compressed_dir": P}                       ntfs-3g: folder with 0x800 in its
                                              attributes; files written into it later
                                              are compressed
  {"attrib": P, "set": BITS, "clear": BITS}   ntfs-3g: change system.ntfs_attrib_be
  {"junction": P, "print": X, "substitute": Y}            ntfs-3g: mount point (empty folder)
  {"ntfs_symlink": P, "print": X, "substitute": Y,
   "relative": bool, "dir": bool}             ntfs-3g: symbolic link (empty file or folder)
  {"reparse": P, "tag": T, "data": b"...", "guid": b16, "dir": bool}
                                              ntfs-3g: any other tag
  {"reparse_raw": P, "buffer": b"...", "dir": bool}
                                              ntfs-3g: exact bytes (malformed buffers)
  {"dos_name": P, "short": "A~1.TXT"}         ntfs-3g: DOS short name
  {"object_id": P, "id": b16}                 ntfs-3g: object id (deterministic if absent)
  {"chmod": P, "mode": 0o000}                 permissions (for runs as another user)
  {"fifo": P}                                 named pipe

ntfs-3g answers every access to a fresh reparse point with EIO until the volume is
mounted again.  fill() therefore remounts the volume when it is given one, and tells
the caller (FillResult.needs_remount) when it is not.
"""

import errno
import hashlib
import os
import random
import struct

ATTRIB_XATTR = "system.ntfs_attrib_be"
REPARSE_XATTR = "system.ntfs_reparse_data"
OBJECT_ID_XATTR = "system.ntfs_object_id"
DOS_NAME_XATTR = "system.ntfs_dos_name"

FILE_ATTRIBUTE_COMPRESSED = 0x800

IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003
IO_REPARSE_TAG_SYMLINK = 0xA000000C
SYMLINK_FLAG_RELATIVE = 1

# Any fixed GUID will do for third-party tags; this one is easy to spot in a dump.
TEST_GUID = bytes.fromhex("d1e0c0de00112233445566778899aabb")


# --------------------------------------------------------------------------- content

_TEXT = (b"Dirometer test data: the quick brown fox jumps over the lazy dog. "
         b"0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz\n")


def content(size, seed="", zeros=False, noise=False):
    """size deterministic bytes.

    The default is text that compresses well but holds no zero byte (a compressed
    run of zeros would be stored like a sparse hole, hiding the compression);
    noise=True gives bytes that do not compress, zeros=True gives zeros.
    """
    if size <= 0:
        return b""
    if zeros:
        return bytes(size)
    if noise:
        rng = random.Random(hashlib.sha256(("noise:" + seed).encode("utf-8", "surrogateescape"))
                            .digest())
        return rng.randbytes(size)
    prefix = ("[" + seed + "]").encode("utf-8", "surrogateescape")
    block = prefix + _TEXT
    reps = size // len(block) + 1
    return (block * reps)[:size]


def _write_file(path, size, seed, zeros=False, noise=False, data=None):
    with open(path, "wb") as f:
        if data is not None:
            f.write(data)
        elif size > (64 << 20) and not noise:
            # Big files go out in pieces of the same pattern, so memory stays small.
            # The piece is a whole number of pattern blocks, so the bytes are those
            # content() would give.
            block = content(len(_TEXT) + len(seed.encode("utf-8", "surrogateescape")) + 2,
                            seed, zeros)
            chunk = block * ((1 << 20) // len(block) + 1)
            left = size
            while left:
                n = min(left, len(chunk))
                f.write(chunk[:n])
                left -= n
        else:
            f.write(content(size, seed, zeros, noise))


# --------------------------------------------------------------------------- reparse buffers

def reparse_buffer(tag, data=b"", guid=None, data_length=None, reserved=0):
    """Raw reparse point: u32 tag, u16 data length, u16 reserved, [GUID], data.

    Microsoft tags (bit 31 set) carry no GUID; others carry a 16-byte GUID
    (TEST_GUID when guid is None).  The data length counts the data only, never the
    GUID (the GUID form's header is 24 bytes); ntfs-3g refuses any other length.
    guid=b"" leaves the GUID out and data_length sets a wrong length, for
    malformed buffers.
    """
    if guid is None:
        guid = b"" if tag & 0x80000000 else TEST_GUID
    if data_length is None:
        data_length = len(data)
    return (struct.pack("<IHH", tag & 0xFFFFFFFF, data_length & 0xFFFF, reserved & 0xFFFF)
            + bytes(guid) + bytes(data))


def _names(substitute, print_name, terminators):
    sub = substitute.encode("utf-16-le") if isinstance(substitute, str) else bytes(substitute)
    prn = print_name.encode("utf-16-le") if isinstance(print_name, str) else bytes(print_name)
    term = b"\0\0" if terminators else b""
    path_buffer = sub + term + prn + term
    return sub, prn, path_buffer, len(sub) + len(term)


def mount_point_buffer(substitute, print_name, sub_offset=None, sub_length=None,
                       print_offset=None, print_length=None, data_length=None,
                       terminators=True, tag=IO_REPARSE_TAG_MOUNT_POINT):
    """A junction's REPARSE_DATA_BUFFER.

    Layout: header (8), SubstituteNameOffset, SubstituteNameLength, PrintNameOffset,
    PrintNameLength (u16 each, bytes, offsets from the PathBuffer at byte 16), then
    the substitute name and the print name in UTF-16LE, each with a 2-byte zero.
    Every field can be overridden to make a malformed buffer; names given as bytes
    are used as they are.  ntfs-3g checks some of it when the buffer is written: it
    refuses (EINVAL) a wrong data length, a substitute name reaching past the end,
    and a junction on a file; it takes a print name past the end, odd lengths,
    overlapping names and missing terminators.
    """
    sub, prn, path_buffer, print_at = _names(substitute, print_name, terminators)
    fields = struct.pack("<HHHH",
                         0 if sub_offset is None else sub_offset,
                         len(sub) if sub_length is None else sub_length,
                         print_at if print_offset is None else print_offset,
                         len(prn) if print_length is None else print_length)
    return reparse_buffer(tag, fields + path_buffer, guid=b"", data_length=data_length)


def symlink_buffer(substitute, print_name, relative=False, flags=None, sub_offset=None,
                   sub_length=None, print_offset=None, print_length=None, data_length=None,
                   terminators=True):
    """An NTFS symbolic link's REPARSE_DATA_BUFFER: as a junction's plus a u32 Flags
    at byte 16 (1 = relative), so the PathBuffer starts at byte 20."""
    sub, prn, path_buffer, print_at = _names(substitute, print_name, terminators)
    if flags is None:
        flags = SYMLINK_FLAG_RELATIVE if relative else 0
    fields = struct.pack("<HHHHI",
                         0 if sub_offset is None else sub_offset,
                         len(sub) if sub_length is None else sub_length,
                         print_at if print_offset is None else print_offset,
                         len(prn) if print_length is None else print_length,
                         flags & 0xFFFFFFFF)
    return reparse_buffer(IO_REPARSE_TAG_SYMLINK, fields + path_buffer, guid=b"",
                          data_length=data_length)


# --------------------------------------------------------------------------- ntfs-3g xattrs

def _lget(path, name):
    return os.getxattr(path, name, follow_symlinks=False)


def _lset(path, name, value):
    os.setxattr(path, name, value, follow_symlinks=False)


def is_ntfs3g(path):
    """True when path lies on an ntfs-3g volume (its attribute xattr can be read)."""
    try:
        _lget(path, ATTRIB_XATTR)
        return True
    except OSError:
        return False


def read_attrib(path):
    """NTFS attribute word of path (system.ntfs_attrib_be, big-endian), not following links."""
    return struct.unpack(">I", _lget(path, ATTRIB_XATTR)[:4])[0]


def write_attrib(path, value):
    _lset(path, ATTRIB_XATTR, struct.pack(">I", value & 0xFFFFFFFF))


def read_reparse(path):
    """Raw reparse data of path, or None when it has none."""
    try:
        return _lget(path, REPARSE_XATTR)
    except OSError as exc:
        if exc.errno == errno.ENODATA:
            return None
        raise


def read_object_id(path, full=False):
    """The 16-byte NTFS object id of path, or None when it has none.

    ntfs-3g gives 64 bytes (object id, birth volume id, birth object id, domain id);
    full=True returns all of them.
    """
    try:
        value = _lget(path, OBJECT_ID_XATTR)
    except OSError as exc:
        if exc.errno == errno.ENODATA:
            return None
        raise
    return value if full else value[:16]


def read_dos_name(path):
    """DOS short name of path as text, or None when it has none."""
    try:
        return _lget(path, DOS_NAME_XATTR).decode("utf-8", "surrogateescape")
    except OSError as exc:
        if exc.errno == errno.ENODATA:
            return None
        raise


def write_reparse(path, buffer):
    """Write raw reparse data.  ntfs-3g may answer EIO although the write took
    effect, so an EIO is checked by reading the data back.  Returns True when the
    read-back matched, False when the entry could not be read back yet (EIO until
    the next mount)."""
    try:
        _lset(path, REPARSE_XATTR, buffer)
    except OSError as exc:
        if exc.errno != errno.EIO:
            raise
    try:
        back = _lget(path, REPARSE_XATTR)
    except OSError as exc:
        if exc.errno == errno.EIO:
            return False
        raise
    if back != bytes(buffer):
        raise OSError(errno.EIO, "reparse data of %s reads back differently" % path)
    return True


# --------------------------------------------------------------------------- fill

class FillResult:
    """What fill() made: the reparse points written and whether a remount is due."""

    def __init__(self, root):
        self.root = root
        self.reparse = {}          # relative path -> buffer written
        self.unverified = []       # reparse points not yet read back
        self.remounted = False

    @property
    def needs_remount(self):
        return bool(self.reparse) and not self.remounted

    def verify(self):
        """Compare every reparse point written with what the volume now holds."""
        for rel, buffer in self.reparse.items():
            back = read_reparse(os.path.join(self.root, rel))
            if back != buffer:
                raise AssertionError("reparse data of %s: wrote %s, reads %s" % (
                    rel, buffer.hex(), None if back is None else back.hex()))
        self.unverified = []


_KINDS = ("dir", "file", "link", "symlink", "stream", "compressed_dir", "attrib", "junction",
          "ntfs_symlink", "reparse", "reparse_raw", "dos_name", "object_id", "chmod", "fifo")


def _kind_of(entry):
    kinds = [k for k in _KINDS if k in entry]
    # "dir" doubles as a flag for the reparse kinds.
    if len(kinds) > 1 and "dir" in kinds:
        kinds.remove("dir")
    if len(kinds) != 1:
        raise ValueError("entry needs exactly one kind of %s: %r" % (_KINDS, entry))
    return kinds[0]


def _encode_rel(rel):
    if isinstance(rel, bytes):
        return rel.decode("utf-8", "surrogateescape")
    return rel


def fill(root, entries, volume=None):
    """Make the entries below root (see the module text).  With volume (an object
    with remount()) the volume is mounted again when reparse points were written
    and they are then checked.  Returns a FillResult."""
    result = FillResult(root)
    for entry in entries:
        kind = _kind_of(entry)
        rel = _encode_rel(entry[kind])
        path = os.path.join(root, rel)
        parent = os.path.dirname(path)
        if parent and not os.path.lexists(parent):
            os.makedirs(parent)
        _make(kind, entry, rel, path, result)
    if result.reparse and volume is not None:
        volume.remount()
        result.remounted = True
        result.verify()
    return result


def _make(kind, entry, rel, path, result):
    if kind == "dir":
        os.makedirs(path, exist_ok=True)
    elif kind == "file":
        _write_file(path, entry.get("size", 0), rel, entry.get("zeros", False),
                    entry.get("noise", False), entry.get("data"))
        if "sparse_size" in entry:
            os.truncate(path, entry["sparse_size"])
    elif kind == "link":
        os.link(os.path.join(result.root, entry["to"]), path)
    elif kind == "symlink":
        os.symlink(entry["to"], path)
    elif kind == "stream":
        data = entry.get("data")
        if data is None:
            data = content(entry.get("size", 0), rel + ":" + entry["name"],
                           entry.get("zeros", False), entry.get("noise", False))
        name = entry["name"]
        if isinstance(name, str):
            name = name.encode("utf-8", "surrogateescape")
        os.setxattr(path, b"user." + name, data, follow_symlinks=False)
    elif kind == "compressed_dir":
        os.makedirs(path, exist_ok=True)
        write_attrib(path, read_attrib(path) | FILE_ATTRIBUTE_COMPRESSED)
        if not read_attrib(path) & FILE_ATTRIBUTE_COMPRESSED:
            raise OSError(errno.ENOTSUP, "ntfs-3g did not keep the compressed attribute", path)
    elif kind == "attrib":
        value = (read_attrib(path) | entry.get("set", 0)) & ~entry.get("clear", 0)
        write_attrib(path, value)
    elif kind in ("junction", "ntfs_symlink", "reparse", "reparse_raw"):
        is_dir = kind == "junction" or entry.get("dir", False)
        if not os.path.lexists(path):
            if is_dir:
                os.mkdir(path)
            else:
                open(path, "wb").close()
        if kind == "junction":
            buffer = mount_point_buffer(entry["substitute"], entry["print"])
        elif kind == "ntfs_symlink":
            buffer = symlink_buffer(entry["substitute"], entry["print"],
                                    relative=entry.get("relative", False))
        elif kind == "reparse":
            buffer = reparse_buffer(entry["tag"], entry.get("data", b""), entry.get("guid"))
        else:
            buffer = bytes(entry["buffer"])
        if not write_reparse(path, buffer):
            result.unverified.append(rel)
        result.reparse[rel] = buffer
    elif kind == "dos_name":
        _lset(path, DOS_NAME_XATTR, entry["short"].encode("ascii"))
    elif kind == "object_id":
        oid = entry.get("id")
        if oid is None:
            oid = hashlib.md5(("object id:" + rel).encode("utf-8", "surrogateescape")).digest()
        _lset(path, OBJECT_ID_XATTR, bytes(oid))
    elif kind == "chmod":
        os.chmod(path, entry["mode"])
    elif kind == "fifo":
        os.mkfifo(path)
