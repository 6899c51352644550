"""What an NTFS volume holds, read from its unmounted image by ntfsinfo of Debian's ntfs-3g
package: the independent reader that the NTFS tests take their expected figures from.

    with volume.unmounted() as image:
        record = ntfsinfo.read(image, "root/file.bin")
    record.links, record.attributes, record.reparse_tag, record.data.size,
    record.data.on_disk, record.streams["name"].size, record.times["written"],
    record.object_id
"""

import calendar
import os
import re
import shutil
import subprocess
import tempfile
import time
import uuid

ATTRIBUTE_COMPRESSED = 0x0001
ATTRIBUTE_SPARSE = 0x8000


class Stream:
    """One $DATA attribute: the unnamed stream (name "") or a named one."""

    def __init__(self):
        self.name = ""
        self.resident = True
        self.flags = 0
        self.size = 0
        self.allocated = 0
        self.compressed = 0
        self.lowest_vcn = 0

    @property
    def on_disk(self):
        """Bytes the stream takes on the volume: none inside the record, the compressed
        size of a compressed or sparse stream, else what is allocated."""
        if self.resident:
            return 0
        if self.flags & (ATTRIBUTE_COMPRESSED | ATTRIBUTE_SPARSE):
            return self.compressed
        return self.allocated

    def __repr__(self):
        return "<Stream %r size %d on disk %d>" % (self.name, self.size, self.on_disk)


class Record:
    def __init__(self):
        self.inode = None
        self.links = None
        self.attributes = 0
        self.names = []           # (namespace, name) per $FILE_NAME
        self.kinds = []           # every attribute's kind ("$DATA", ...) in the dump's order
        self.reparse_tag = None
        self.object_id = None     # its 16 bytes as the volume holds them
        self.times = {}           # of $STANDARD_INFORMATION, whole seconds since 1970 (UTC)
        self.altered = None       # the modification time as ntfsinfo prints it
        self.data = None          # the unnamed stream; None for a folder
        self.streams = {}         # the named streams by name

    def __repr__(self):
        return "<Record %s links %s attributes %#x tag %s data %r streams %r>" % (
            self.inode, self.links, self.attributes, self.reparse_tag, self.data, self.streams)


def _fields(block):
    """(key, value) of every "key: value" line of one block of the dump."""
    for line in block.splitlines():
        key, _, value = line.strip().partition(":")
        yield key.strip(), value.strip()


def _number(value):
    return int(value.split()[0])


# The times of $STANDARD_INFORMATION as ntfsinfo names them.
_TIMES = {"File Creation Time": "created", "File Altered Time": "written", "Last Accessed Time": "accessed"}


def _seconds(value):
    return calendar.timegm(time.strptime(value, "%a %b %d %H:%M:%S %Y UTC"))


def parse(text):
    """The record that `ntfsinfo -v` printed for one entry."""
    record = Record()
    blocks = re.split(r"(?m)^(?=Dumping attribute )", text)
    found = re.search(r"Dumping Inode (\d+)", blocks[0])
    record.inode = int(found.group(1)) if found else None
    for key, value in _fields(blocks[0]):
        if key == "Number of Hard Links":
            record.links = _number(value)
    for block in blocks[1:]:
        kind = re.match(r"Dumping attribute (\$\w+)", block).group(1)
        record.kinds.append(kind)
        fields = list(_fields(block.split("\n", 1)[1] if "\n" in block else ""))
        if kind == "$STANDARD_INFORMATION":
            for key, value in fields:
                if key == "File attributes":
                    record.attributes = int(re.search(r"\((0x[0-9a-fA-F]+)\)", value).group(1), 16)
                elif key in _TIMES:
                    record.times[_TIMES[key]] = _seconds(value)
                    if key == "File Altered Time":
                        record.altered = value
        elif kind == "$OBJECT_ID":
            found = dict(fields).get("Object ID")
            if found:
                record.object_id = uuid.UUID(found).bytes_le
        elif kind == "$FILE_NAME":
            namespace = dict(fields).get("Namespace")
            name = dict(fields).get("Filename", "").strip("'")
            record.names.append((namespace, name))
        elif kind == "$REPARSE_POINT":
            for key, value in fields:
                if key == "Reparse tag":
                    record.reparse_tag = int(value.split()[0], 16)
        elif kind == "$DATA":
            stream = Stream()
            for key, value in fields:
                if key == "Attribute name":
                    stream.name = value.strip("'")
                elif key == "Resident":
                    stream.resident = value == "Yes"
                elif key == "Attribute flags":
                    stream.flags = int(value, 16)
                elif key == "Data size":
                    stream.size = _number(value)
                elif key == "Allocated size":
                    stream.allocated = _number(value)
                elif key == "Compressed size":
                    stream.compressed = _number(value)
                elif key.startswith("Lowest VCN"):
                    # The one field that ntfsinfo prints without a colon.
                    stream.lowest_vcn = int(key.split()[2])
            # A stream held in several pieces is described by its first.
            if stream.lowest_vcn != 0:
                continue
            if stream.name:
                record.streams[stream.name] = stream
            else:
                record.data = stream
    return record


def dump(image, path=None, inode=None, mounted=False):
    """What `ntfsinfo -v` prints of the entry at path (relative to the volume's root) or of
    the record numbered inode; empty when there is no such entry.

    mounted=True reads an image that ntfs-3g holds, as its bytes are at this moment: a copy,
    since ntfs-3g in the foreground keeps a lock on the image that ntfsinfo, even forced,
    does not pass."""
    argv = ["ntfsinfo", "-v"] + (["-F", "/" + path.lstrip("/")] if inode is None
                                 else ["-i", str(inode)])
    # Beside an image file (its own disk); a device's copy goes to the usual temporary place.
    beside = os.path.dirname(image) if os.path.isfile(image) else None
    with tempfile.TemporaryDirectory(prefix="ntfsinfo-", dir=beside) as scratch:
        if mounted:
            snapshot = os.path.join(scratch, "snapshot.img")
            shutil.copyfile(image, snapshot)
            image = snapshot
        completed = subprocess.run(argv + [image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   check=True, timeout=60)
    return completed.stdout.decode("utf-8", "replace")


def read(image, path):
    """The record of the entry at path (relative to the volume's root) of the unmounted image."""
    return parse(dump(image, path))


def find(image, path=None, inode=None, mounted=False):
    """The record of an entry as in dump(), or None when ntfsinfo finds none in use."""
    text = dump(image, path, inode, mounted)
    if "Dumping Inode" not in text or not re.search(r"MFT Record Flags:.*IN_USE", text):
        return None
    return parse(text)


def _volume_figure(text, key):
    found = re.search(r"%s:\s+(\d+)" % re.escape(key), text)
    if not found:
        raise ValueError("ntfsinfo -m names no %s" % key)
    return int(found.group(1))


def record_offset(image, number):
    """Where the MFT record numbered number starts in the unmounted image (or device), in bytes:
    found through the $MFT's own runlist, as ntfsinfo reads it."""
    volume = subprocess.run(["ntfsinfo", "-m", image], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, check=True, timeout=60).stdout.decode()
    cluster = _volume_figure(volume, "Cluster Size")
    size = _volume_figure(volume, "MFT Record Size")
    mft = dump(image, inode=0)
    data = mft[mft.index("Dumping attribute $DATA"):]
    runs = [tuple(int(v, 16) for v in m.groups()) for m in
            re.finditer(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s*$",
                        data.split("Runlist:", 1)[1].split("Dumping attribute", 1)[0], re.M)]
    start, end = number * size, number * size + size - 1
    for vcn, lcn, length in runs:
        if vcn * cluster <= start and end < (vcn + length) * cluster:
            return lcn * cluster + start - vcn * cluster
    raise ValueError("MFT record %d lies in no single run of the $MFT" % number)

