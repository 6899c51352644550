"""The NTFS volume model, read from an unmounted image made by the test (by the tool
ntfs_volume_dump), against ntfsinfo -v of the same image (every fact of every entry)
and against the mounted volume (the order of every listing, as getdents gives it)."""

import json
import os
import stat
import struct
import subprocess
import unittest

import ntfsinfo
import tree
import volumes
from test_compressed_sparse import MftRecord
from volumes import NtfsVolume, use

HERE = os.path.dirname(os.path.abspath(__file__))
DUMP = os.environ.get("NTFS_VOLUME_DUMP") or os.path.join(HERE, "..", "..", "build", "ntfs_volume_dump")

FILETIME_1970 = 116444736000000000  # 100-ns units from 1601 to 1970
EINVAL = 22

# Names of one folder: more than its record holds (so that its index takes INDX blocks),
# in mixed case, with letters beyond ASCII and beyond the BMP, and with characters that
# sort between the cases.
STEMS = ["Datei", "datei", "DATEI", "\u00c4pfel", "\u00e4pfel", "\u00dcber", "\u00df", "\u03a9mega",
         "\u65e5\u672c", "\U0001F600", "_unter", "~tilde", "a b", "Zebra", "zebra"]
MANY = ["%s %03d.txt" % (STEMS[i % len(STEMS)], i) for i in range(600)]
LINKS = 150  # names of one file: more than its record holds, so that it takes an attribute list


def dump(image):
    """{path: entry} of the model of an image, and the model's figures."""
    proc = subprocess.run([DUMP, image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if proc.returncode != 0:
        raise AssertionError("ntfs_volume_dump failed: %s" % proc.stderr.decode(errors="replace"))
    entries, figures = {}, None
    for line in proc.stdout.decode().splitlines():
        item = json.loads(line)
        if "figures" in item:
            figures = item["figures"]
        else:
            entries[item["path"]] = item
    return entries, figures


def seconds(filetime):
    return (filetime - FILETIME_1970) // 10000000


def expected_streams(record):
    """(name, resident, flags, size, allocated, compressed) of every stream, by ntfsinfo."""
    streams = list(record.streams.values()) + ([record.data] if record.data is not None else [])
    return sorted((s.name, s.resident, s.flags, s.size, s.allocated if not s.resident else 0, s.compressed)
                  for s in streams)


def model_streams(entry):
    return sorted((s["name"], s["resident"], s["flags"], s["size"], s["allocated"], s["compressed"])
                  for s in entry["streams"])


def fill_every_case(vol):
    """Every kind of entry and stream the model holds, on the volume (left mounted for
    writing, streams shown as "file:name")."""
    entries = [{"dir": "Viele"}]
    entries += [{"file": "Viele/" + name, "size": (i % 7) * 1500} for i, name in enumerate(MANY)]
    entries += [
        {"file": "a.txt", "size": 3000},
        {"link": "Links/zwei.txt", "to": "a.txt"},
        {"link": "Links/drei.txt", "to": "a.txt"},
        {"stream": "a.txt", "name": "info", "size": 20},
        {"stream": "a.txt", "name": "gross", "size": 60000},
        {"object_id": "a.txt", "id": bytes(range(16))},
        {"file": "Langer Dateiname.txt", "size": 10},
        {"dos_name": "Langer Dateiname.txt", "short": "LANGER~1.TXT"},
        # A name that fits 8.3 is one name in both namespaces, with a second link.
        {"file": "SHORT.TXT", "size": 3000},
        {"dos_name": "SHORT.TXT", "short": "SHORT.TXT"},
        {"link": "other_name.txt", "to": "SHORT.TXT"},
        {"file": "sparse.bin", "size": 5000, "sparse_size": 10 << 20},
        {"compressed_dir": "packed"},
        {"file": "packed/text.txt", "size": 200000},
        {"file": "packed/tiny.txt", "size": 300},
        {"stream": "packed/text.txt", "name": "s", "size": 60000},
        {"ntfs_symlink": "Verweis", "print": "a.txt", "substitute": "a.txt", "relative": True},
        {"junction": "Kreuzung", "print": "C:\\Daten", "substitute": "\\??\\C:\\Daten"},
        {"file": "Namen/quelle.bin", "size": 100},
        {"file": "pieces.bin", "size": 10},
        # ntfs-3g's own kinds of file: a system file that it tells by its data.
        {"symlink": "eigener Link", "to": "a.txt"},
        {"fifo": "Rohr"},
    ]
    entries += [{"link": "Namen/n%03d" % i, "to": "Namen/quelle.bin"} for i in range(LINKS)]
    tree.fill(vol.path, entries, volume=vol)
    vol.remount(streams="windows")
    with open(os.path.join(vol.path, "packed", "text.txt") + ":gross", "wb") as f:
        f.write(b"g" * 130000)
    # A sparse stream of a file that is not sparse.
    with open(os.path.join(vol.path, "a.txt") + ":hole", "wb") as f:
        f.seek(4 << 20)
        f.write(b"abcd")
    # Appended to between other files' writes, the stream's clusters lie in so many
    # pieces that its run list takes a second MFT record.
    block = bytes(range(256)) * 16
    os.mkdir(os.path.join(vol.path, "fill"))
    for i in range(1000):
        with open(os.path.join(vol.path, "pieces.bin") + ":fs", "ab") as f:
            f.write(block)
        with open(os.path.join(vol.path, "fill", "%04d" % i), "wb") as f:
            f.write(block)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "ntfsinfo", "ntfscat")
class NtfsVolumeModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(size_mb=64))
        fill_every_case(cls.vol)
        cls.vol.remount(read_only=True)
        # The mount's own listings, in the order getdents gives them.
        cls.listings = {}
        cls.listed_bytes = {}
        cls.stats = {}
        for folder, _, names in os.walk(cls.vol.path):
            rel = os.path.relpath(folder, cls.vol.path)
            rel = "" if rel == "." else rel
            cls.listings[rel] = os.listdir(folder)
            cls.listed_bytes[rel] = os.listdir(os.fsencode(folder))
            cls.stats[rel] = os.lstat(folder)
            for name in names:
                cls.stats[os.path.join(rel, name)] = os.lstat(os.path.join(folder, name))
        with cls.vol.unmounted() as image:
            cls.model, cls.figures = dump(image)
            cls.expected = {}
            for path in cls.model:
                # Of the many names, every tenth; of the one file's many names, a few.
                if (path.startswith("Viele/") and MANY.index(path[6:]) % 10 != 0) or \
                        (path.startswith("Namen/n") and int(path[7:]) % 50 != 0) or \
                        (path.startswith("fill/") and int(path[5:]) % 100 != 0):
                    continue
                cls.expected[path] = ntfsinfo.read(image, path)
            cls.contents = {path: subprocess.run(["ntfscat", image, path], stdout=subprocess.PIPE, check=True,
                                                 timeout=60).stdout
                            for path in ("eigener Link", "Rohr")}

    def test_listings_in_the_mounts_order(self):
        # ntfs-3g shows a folder with a reparse point as a symbolic link, which it does not list.
        folders = {path: entry["children"] for path, entry in self.model.items()
                   if entry.get("folder") and "reparse_tag" not in entry}
        self.assertEqual(sorted(self.listings), sorted(folders))
        for path, names in folders.items():
            self.assertEqual(self.listings[path], names, path)
            self.assertEqual([name.hex() for name in self.listed_bytes[path]], self.model[path]["listed_bytes"], path)
        self.assertEqual(600, len(folders["Viele"]))
        self.assertEqual(LINKS + 1, len(folders["Namen"]))

    def test_every_entry_as_the_mount_shows_it(self):
        # The mount's inode is the record; its times are those of $STANDARD_INFORMATION.
        checked = 0
        for path, st in self.stats.items():
            entry = self.model[path]
            with self.subTest(path=path):
                self.assertEqual(st.st_ino, entry["record"])
                created, accessed, written = entry["times"]
                self.assertEqual((st.st_mtime_ns, st.st_atime_ns),
                                 ((written - FILETIME_1970) * 100, (accessed - FILETIME_1970) * 100))
                # ntfs-3g shows its own links and fifos at another size than their data's.
                if not entry["folder"] and "reparse_tag" not in entry and "data_head" not in entry:
                    unnamed = [s for s in entry["streams"] if s["name"] == ""]
                    self.assertEqual(st.st_size, unnamed[0]["size"])
                checked += 1
        self.assertGreaterEqual(checked, len(MANY) + LINKS + 1000)

    def test_ntfs3gs_own_links_and_fifos_keep_the_bytes_that_tell_them(self):
        for path, kind in (("eigener Link", stat.S_ISLNK), ("Rohr", stat.S_ISFIFO)):
            with self.subTest(path=path):
                self.assertTrue(kind(self.stats[path].st_mode))
                self.assertEqual(self.contents[path][:8].hex(), self.model[path]["data_head"])
        self.assertEqual(b"IntxLNK\x01", self.contents["eigener Link"][:8])
        self.assertNotIn("data_head", self.model["a.txt"])

    def test_every_entry_as_ntfsinfo_reads_it(self):
        self.assertGreater(len(self.expected), 70)
        for path, record in self.expected.items():
            entry = self.model[path]
            with self.subTest(path=path):
                self.assertNotIn("error", entry)
                self.assertEqual(record.inode, entry["record"])
                self.assertEqual(record.attributes, entry["attributes"])
                # Windows counts every name but a separate DOS name.
                self.assertEqual(sum(1 for space, _ in record.names if space != "DOS"), entry["links"])
                self.assertEqual(expected_streams(record), model_streams(entry))
                self.assertEqual(record.reparse_tag, entry.get("reparse_tag"))
                self.assertEqual(record.object_id, bytes.fromhex(entry["object_id"]) if "object_id" in entry else None)
                created, accessed, written = map(seconds, entry["times"])
                self.assertEqual((record.times["created"], record.times["accessed"], record.times["written"]),
                                 (created, accessed, written))

    def test_the_special_cases_are_there(self):
        # The figures above compare whatever the volume holds; these make sure that it
        # holds the cases they are to cover.
        a = self.expected["a.txt"]
        self.assertEqual({"info", "gross", "hole"}, set(a.streams))
        self.assertIsNotNone(a.object_id)
        self.assertEqual(3, sum(1 for space, _ in a.names if space != "DOS"))
        self.assertIn("DOS", [space for space, _ in self.expected["Langer Dateiname.txt"].names])
        self.assertIn("Win32 & DOS", [space for space, _ in self.expected["SHORT.TXT"].names])
        self.assertTrue(self.expected["sparse.bin"].data.flags & ntfsinfo.ATTRIBUTE_SPARSE)
        self.assertTrue(self.expected["packed/text.txt"].data.flags & ntfsinfo.ATTRIBUTE_COMPRESSED)
        self.assertTrue(self.expected["packed/text.txt"].streams["s"].flags & ntfsinfo.ATTRIBUTE_COMPRESSED)
        self.assertEqual(tree.IO_REPARSE_TAG_SYMLINK, self.expected["Verweis"].reparse_tag)
        self.assertEqual(tree.IO_REPARSE_TAG_MOUNT_POINT, self.expected["Kreuzung"].reparse_tag)
        self.assertEqual(LINKS + 1, len(self.expected["Namen/quelle.bin"].names))
        self.assertIn("$ATTRIBUTE_LIST", self.expected["Namen/quelle.bin"].kinds)
        pieces = self.expected["pieces.bin"]
        self.assertIn("$ATTRIBUTE_LIST", pieces.kinds)
        self.assertEqual(1000 * 4096, pieces.streams["fs"].size)
        self.assertGreater(pieces.kinds.count("$DATA"), 2)  # the unnamed stream and fs in pieces
        self.assertTrue(a.streams["hole"].flags & ntfsinfo.ATTRIBUTE_SPARSE)
        self.assertFalse(a.attributes & 0x200)
        self.assertTrue(self.expected["packed/text.txt"].streams["gross"].flags & ntfsinfo.ATTRIBUTE_COMPRESSED)
        # The reparse buffer is the one written: tag, then the data's length.
        data = bytes.fromhex(self.model["Kreuzung"]["reparse_data"])
        self.assertEqual((tree.IO_REPARSE_TAG_MOUNT_POINT, len(data) - 8), struct.unpack_from("<IH", data))

    def test_the_model_stays_small(self):
        # At most 96 MiB for a volume of a million files: about 100 bytes a record, names
        # included, beside the volume's upper case table and the first chunk of names.
        fixed = 2 * 65536 + 2 * 1024 * 1024
        self.assertLess(self.figures["model_bytes"], fixed + 100 * self.figures["records"])


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "ntfsinfo")
class NtfsVolumeModelClusterSizesTest(unittest.TestCase):
    """Index blocks smaller than a cluster are addressed in 512-byte units, larger ones in
    clusters: listings and sizes on volumes of the smallest and the largest clusters."""

    def test_listings_and_sizes_whatever_the_cluster(self):
        for cluster in (512, 65536):
            with self.subTest(cluster=cluster):
                vol = NtfsVolume(size_mb=96, cluster=cluster)
                use(self, vol)
                tree.fill(vol.path, [{"file": "Viele/" + name, "size": (i % 5) * 3000} for i, name in enumerate(MANY)])
                vol.remount(read_only=True)
                listing = os.listdir(os.path.join(vol.path, "Viele"))
                with vol.unmounted() as image:
                    model, _ = dump(image)
                    samples = {name: ntfsinfo.read(image, "Viele/" + name) for name in MANY[::60]}
                self.assertEqual(listing, model["Viele"]["children"])
                for name, record in samples.items():
                    self.assertEqual(expected_streams(record), model_streams(model["Viele/" + name]), name)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsVolumeModelNamesTest(unittest.TestCase):
    """Names that no UTF-8 holds: a surrogate without its other half, which Windows
    allows in a name, written into the image (its index key and its $FILE_NAME)."""

    def test_lone_surrogates_as_ntfs3g_lists_them(self):
        vol = use(self, NtfsVolume(size_mb=64))
        # Placeholders of the same length, their second unit to become a lone half.
        tree.fill(vol.path, [{"file": "d/" + name, "size": 10} for name in ("erst", "qHqq", "rLrr", "zuletzt")])
        with vol.unmounted() as image:
            with open(image, "r+b") as f:
                data = bytearray(f.read())
                for placeholder, unit in (("qHqq", 0xD800), ("rLrr", 0xDC80)):
                    needle = placeholder.encode("utf-16-le")
                    at = data.find(needle)
                    self.assertGreaterEqual(at, 0)
                    while at >= 0:
                        struct.pack_into("<H", data, at + 2, unit)
                        at = data.find(needle, at + 1)
                f.seek(0)
                f.write(data)
            model, _ = dump(image)
        vol.remount(read_only=True)
        listed = os.listdir(os.fsencode(os.path.join(vol.path, "d")))
        self.assertEqual([b"erst", b"q\xed\xa0\x80qq", b"r\xed\xb2\x80rr", b"zuletzt"], sorted(listed))
        self.assertEqual([name.hex() for name in listed], model["d"]["listed_bytes"])
        self.assertEqual(["erst", "q\ud800qq", "r\udc80rr", "zuletzt"], model["d"]["children"])


def find_index_block(image, cluster, name):
    """Offset of the INDX block of the image that holds the name (a key of one folder)."""
    needle = name.encode("utf-16-le")
    with open(image, "rb") as f:
        offset = 0
        while True:
            block = f.read(cluster)
            if not block:
                raise AssertionError("no index block holds %r" % name)
            if block[:4] == b"INDX" and needle in block:
                return offset
            offset += len(block)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "ntfsinfo")
class HostileNtfsVolumeModelTest(unittest.TestCase):
    """Records and an index block changed in the image: each is reported for its entry,
    nothing of it is guessed, and the rest of the volume stays as it is."""

    def test_damaged_records_and_index_are_reported(self):
        vol = use(self, NtfsVolume(size_mb=64))
        entries = [{"file": name, "size": 100} for name in ("heil.txt", "torn.txt", "overlong.txt")]
        entries += [{"file": "Ordner/" + name, "size": 10} for name in MANY]
        entries += [{"file": "Heil/" + name, "size": 10} for name in MANY[:300]]
        tree.fill(vol.path, entries)
        torn = os.lstat(os.path.join(vol.path, "torn.txt")).st_ino
        overlong = os.lstat(os.path.join(vol.path, "overlong.txt")).st_ino
        with vol.unmounted() as image:
            # A block of the record written apart from the other: its check value differs.
            record = MftRecord(image, torn)
            with open(image, "r+b") as f:
                f.seek(record.offset + record.sector - 2)
                f.write(b"\x00\x01")
            # An attribute whose length leads past the record, with sound fixups.
            record = MftRecord(image, overlong)
            first = struct.unpack_from("<H", record.data, 0x14)[0]
            struct.pack_into("<I", record.data, first + 4, 0x7FFF0)
            record._redo_fixups()
            with open(image, "r+b") as f:
                f.seek(record.offset)
                f.write(record.data)
            # One index block of Ordner with a torn sector.
            block = find_index_block(image, vol.cluster, MANY[300])
            with open(image, "r+b") as f:
                f.seek(block + 1022)
                f.write(b"\x00\x01")
            model, _ = dump(image)
            # ntfsinfo, reading on its own, finds the same records unsound.
            for name in ("torn.txt", "overlong.txt"):
                proc = subprocess.run(["ntfsinfo", "-v", "-F", "/" + name, image], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60)
                self.assertFalse(proc.returncode == 0 and b"Dumping attribute $DATA" in proc.stdout, name)
            healthy = ntfsinfo.read(image, "heil.txt")
        self.assertEqual({"path": "torn.txt", "record": torn, "error": EINVAL}, model["torn.txt"])
        self.assertEqual({"path": "overlong.txt", "record": overlong, "error": EINVAL}, model["overlong.txt"])
        self.assertEqual(healthy.data.size, model["heil.txt"]["streams"][0]["size"])
        self.assertEqual(EINVAL, model["Ordner"]["children_error"])
        self.assertNotIn("children", model["Ordner"])
        self.assertEqual(300, len(model["Heil"]["children"]))
        self.assertEqual(["Heil", "Ordner", "heil.txt", "overlong.txt", "torn.txt"],
                         sorted(model[""]["children"]))


if __name__ == "__main__":
    unittest.main()
