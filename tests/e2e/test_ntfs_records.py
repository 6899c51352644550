"""The walk of a read-only ntfs-3g volume answered from the volume's own MFT records: the
same output as the walk through the mount (DIROMETER_NTFS_RECORDS=0) with every listing
option, with helpers and on one processor, on a volume with every special case; figures
against ntfsinfo; a mount point inside the volume; a record made unsound in the image;
that the records are used at all; and a read-write mount, which is walked through the
mount while it is written."""

import errno
import os
import re
import resource
import subprocess
import tempfile
import threading
import unittest

import dirorun
import ntfsinfo
import special_trees
import test_ntfs_volume_model
import tree
import volumes
from volumes import NtfsVolume, use

THROUGH_THE_MOUNT = {"DIROMETER_NTFS_RECORDS": "0"}
# Calls that the walk through the mount makes for every entry.
PER_ENTRY_CALLS = ("statx", "getxattr", "lgetxattr", "listxattr", "llistxattr", "getdents64")


def calls(args, within, env=None, traced=PER_ENTRY_CALLS, preexec_fn=None):
    """{system call: count} of the calls `traced` of a walk (its helpers included) on paths
    or descriptors within the folder `within`."""
    with tempfile.NamedTemporaryFile(prefix="dirometer-records-strace-") as out:
        full_env = dict(os.environ, **(env or {}))
        # A leak check cannot stop the threads of a traced process.
        full_env["ASAN_OPTIONS"] = (full_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        # traced None: every call (also those this strace has no name for).
        selection = [] if traced is None else ["-e", "trace=" + ",".join(traced)]
        subprocess.run(["strace", "-f", "-qq", "-y", "-o", out.name] + selection + [dirorun.binary()] + args, env=full_env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=300, preexec_fn=preexec_fn)
        counts = {}
        with open(out.name, encoding="utf-8", errors="replace") as f:
            for line in f:
                found = re.match(r"(?:\d+\s+)?(\w+)\(", line)
                if found and within in line:
                    counts[found.group(1)] = counts.get(found.group(1), 0) + 1
        return counts


def record_offset(image, number):
    """Where MFT record `number` lies in the image: found by its own record number among
    the image's FILE records (the records of a small fresh volume)."""
    with open(image, "rb") as f:
        data = f.read()
    at = 0
    while True:
        at = data.find(b"FILE", at)
        if at < 0:
            raise AssertionError("record %d not found" % number)
        if at % 512 == 0 and int.from_bytes(data[at + 0x2C:at + 0x30], "little") == number:
            return at
        at += 4


class RecordsMixin:
    def assertListedFromRecords(self, args, root):
        """That the walk lists no folder of the volume through the mount."""
        self.assertEqual(0, calls(args + [root], root).get("getdents64", 0))

    def assertWalkedWithoutTheMount(self, cases, expected=None):
        """For each (root, args, preexec_fn): the output from the records is the walk's
        through the mount (and holds `expected`), and the walk makes only the calls on its
        root's own open and look through the mount, none per folder, entry or stream."""
        for root, args, preexec_fn in cases:
            with self.subTest(root=root, args=args, one_processor=preexec_fn is not None):
                records = dirorun.run(args + [root], preexec_fn=preexec_fn)
                self.assertEqual(dirorun.run(args + [root], env=THROUGH_THE_MOUNT), records)
                if expected is not None:
                    self.assertIn(expected, records[1])
                counts = calls(args + [root], root, env={"DIROMETER_NTFS_RECORDS": "1"}, traced=None,
                               preexec_fn=preexec_fn)
                self.assertLess(sum(counts.values()), 16, counts)


def every_way(root):
    """The cases of assertWalkedWithoutTheMount: every listing and none, with helpers and on
    one processor."""
    return [(root, args, preexec_fn) for args in (special_trees.EVERY_LISTING, ["-q"])
            for preexec_fn in (None, dirorun.one_processor)]


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "ntfsinfo", "strace")
class NtfsRecordsWalkTest(RecordsMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(size_mb=96))
        special_trees.fill_ntfs(cls.vol)
        test_ntfs_volume_model.fill_every_case(cls.vol)
        # A compressed folder's own stream, compressed as its files are.
        with open(os.path.join(cls.vol.path, "packed") + ":auf-ordner", "wb") as f:
            f.write(b"o" * 90000)
        cls.vol.remount(read_only=True)
        cls.root = cls.vol.path

    def both_ways(self, args, preexec_fn=None):
        """(status, stdout, stderr) from the records and through the mount."""
        records = dirorun.run(args + [self.root], preexec_fn=preexec_fn)
        mount = dirorun.run(args + [self.root], env=THROUGH_THE_MOUNT, preexec_fn=preexec_fn)
        return records, mount

    def test_every_listing_is_the_same_from_the_records(self):
        cases = [["-q"], special_trees.EVERY_LISTING] + [[option] for option in special_trees.EVERY_LISTING]
        for args in cases:
            for preexec_fn in (None, dirorun.one_processor):
                with self.subTest(args=args, one_processor=preexec_fn is not None):
                    records, mount = self.both_ways(args, preexec_fn)
                    self.assertEqual(mount, records)
                    self.assertEqual(0, records[0], records)
        records, _ = self.both_ways(special_trees.EVERY_LISTING)
        for expected in special_trees.NTFS_MARKS:
            self.assertIn(expected, records[1])
        self.assertListedFromRecords(special_trees.EVERY_LISTING, self.root)

    def test_the_records_answer_the_walk(self):
        entries = sum(len(names) + len(folders) for _, folders, names in os.walk(self.root))
        self.assertGreater(entries, 1500)
        records = calls(["-q", self.root], self.root)
        mount = calls(["-q", self.root], self.root, env=THROUGH_THE_MOUNT)
        self.assertGreater(mount.get("statx", 0), entries)
        # The links, junctions, ntfs-3g's own special files and the folders opened.
        self.assertLess(sum(records.values()), 100, records)
        self.assertEqual(0, records.get("getdents64", 0), records)

    def test_figures_from_the_records_are_those_of_ntfsinfo(self):
        # The compressed folder: its files, their streams and its own, with the compressed
        # and resident ones counted at what NTFS takes for them.
        packed = os.path.join(self.root, "packed")
        self.assertListedFromRecords(["-q"], packed)
        out = dirorun.run(["-q", packed])[1].decode()
        with self.vol.unmounted() as image:
            folder = ntfsinfo.read(image, "packed")
            files = [ntfsinfo.read(image, "packed/" + name) for name in ("text.txt", "tiny.txt")]
        streams = [f.data for f in files] + [s for f in files for s in f.streams.values()]
        streams += list(folder.streams.values())
        self.assertEqual(2 + 3, len(streams))
        # Every stream of a compressed folder is compressed, and counts at what it takes.
        self.assertTrue(all(s.flags & ntfsinfo.ATTRIBUTE_COMPRESSED for s in streams), streams)
        on_disk = sum(s.on_disk for s in streams)
        self.assertLess(on_disk, sum(s.size for s in streams))
        figures = (("Unkomprimiert", sum(s.size for s in streams)), ("\tKomprimiert", on_disk))
        for label, expected in figures:
            shown = re.search(label + r": [^(]*\(([\d.]+) Bytes\)", out)
            self.assertIsNotNone(shown, out)
            self.assertEqual(expected, int(shown.group(1).replace(".", "")), out)
        total = re.search(r"Total:\n\t5 Dateien und Streams, 1 Ordner\n\t[^(]*\(([\d.]+) Bytes\)", out)
        self.assertIsNotNone(total, out)
        self.assertEqual(on_disk, int(total.group(1).replace(".", "")), out)

    def test_a_mount_point_inside_stays_a_mount_point(self):
        inner = os.path.join(self.root, "Links")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "dirometer-mftwalk", inner], check=True)
        self.addCleanup(volumes.unmount, inner)
        with open(os.path.join(inner, "auf-tmpfs.bin"), "wb") as f:
            f.write(b"t" * 12345)
        for args in (["-q"], ["-j", "-l"]):
            with self.subTest(args=args):
                records, mount = self.both_ways(args)
                self.assertEqual(mount, records)
                self.assertNotIn(b"auf-tmpfs.bin", records[1])
        # Walked from its record, the folder would show the two links it holds on NTFS.
        self.assertNotIn(b"Links/zwei.txt", records[1])
        self.assertIn(b"Links", records[1])
        self.assertListedFromRecords(["-j", "-l"], self.root)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "strace")
class NtfsPlainTreeTest(RecordsMixin, unittest.TestCase):
    """A volume of plain folders and files only: nothing that the records cannot answer."""

    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(size_mb=32))
        for top in range(6):
            for sub in range(8):
                folder = os.path.join(cls.vol.path, "ordner-%d" % top, "unter-%d" % sub, "tief")
                os.makedirs(folder)
                for i in range(3):
                    with open(os.path.join(folder, "..", "datei-%d.txt" % i), "wb") as f:
                        f.write(b"p" * (100 * i + 7))
                with open(os.path.join(folder, "unten.bin"), "wb") as f:
                    f.write(b"u" * 5000)
        cls.vol.remount(read_only=True)
        cls.root = cls.vol.path
        cls.folders = sum(len(folders) for _, folders, _ in os.walk(cls.root))

    def test_no_folder_is_opened_through_the_mount(self):
        self.assertEqual(6 + 6 * 8 * 2, self.folders)
        # The volume's root, and roots below it, whose paths the walk resolves against the
        # folders it lists from the records.
        roots = (os.path.join(self.root, "ordner-2"), os.path.join(self.root, "ordner-3", "unter-5"))
        self.assertWalkedWithoutTheMount(every_way(self.root) + [(root, ["-q"], None) for root in roots])


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "strace")
class NtfsStreamsAndSizesOnDiskTest(RecordsMixin, unittest.TestCase):
    def test_streams_and_sizes_on_disk_come_from_the_records(self):
        # Named streams of files and of a folder, compressed files and their streams, sparse
        # files: every call on them (attributes, handle and size on disk of each stream,
        # size on disk of each file) answered without the mount.
        vol = use(self, NtfsVolume(size_mb=64))
        entries = [{"compressed_dir": "gepackt"}, {"dir": "offen"}]
        for i in range(12):
            entries.append({"file": "gepackt/text-%02d.txt" % i, "size": 300 + 9000 * i})
            entries.append({"file": "offen/datei-%02d.bin" % i, "size": 700 * i})
            entries.append({"stream": "offen/datei-%02d.bin" % i, "name": "info", "size": 40 + i})
        for i in range(4):
            entries.append({"stream": "gepackt/text-%02d.txt" % i, "name": "neben", "size": 20000 * i + 5})
            entries.append({"file": "offen/luecke-%d.bin" % i, "size": 3000, "sparse_size": (i + 1) << 20})
        entries.append({"stream": "offen", "name": "am-ordner", "size": 77})
        tree.fill(vol.path, entries, volume=vol)
        vol.remount(read_only=True)
        self.assertWalkedWithoutTheMount(every_way(vol.path))
        for expected in (b"KOMPRIMIERT: ", b"SPARSE FILE: ", b":am-ordner:$DATA", b":neben:$DATA"):
            self.assertIn(expected, dirorun.run(special_trees.EVERY_LISTING + [vol.path])[1])


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "strace")
class NtfsOwnLinksTest(RecordsMixin, unittest.TestCase):
    def test_the_links_ntfs3g_made_come_from_the_records(self):
        # ntfs-3g's own links are files on NTFS: their records describe them, in folders
        # that are then not opened through the mount either.
        vol = use(self, NtfsVolume(size_mb=32))
        entries = []
        for i in range(15):
            entries.append({"file": "ordner-%d/ziel-%d.txt" % (i, i), "size": 100 + i})
            entries.append({"symlink": "ordner-%d/verweis" % i, "to": "ziel-%d.txt" % i})
            entries.append({"symlink": "ordner-%d/weit" % i, "to": "../ordner-%d/ziel-%d.txt" % (i, i) + "x" * i})
        # A target beyond ASCII, one character of it beyond 16 bits.
        entries.append({"symlink": "ordner-0/fern", "to": "Gr\u00f6\u00dfe-\u2615-\U0001d11e.txt"})
        tree.fill(vol.path, entries, volume=vol)
        vol.remount(read_only=True)
        self.assertWalkedWithoutTheMount(every_way(vol.path), b"\t46 Dateien, 16 Ordner\n")


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
@unittest.skipIf(dirorun.sanitized(), "a sanitizer's shadow memory takes the address space")
@unittest.skipUnless(dirorun.several_processors(), "the records are parsed by several threads")
class NtfsAddressLimitTest(unittest.TestCase):
    def test_a_limit_of_the_address_space_is_met_as_on_one_processor(self):
        # An MFT of several chunks is parsed by several threads, whose stacks and malloc
        # arenas reserve 8 and 64 MiB each: under a limit of the address space their start
        # failed (the program ended by an uncaught exception) or the walk ran out of
        # memory, where one thread had room.
        vol = use(self, NtfsVolume(size_mb=64))
        for folder in range(4):
            os.mkdir(os.path.join(vol.path, "ordner-%d" % folder))
            for i in range(600):
                with open(os.path.join(vol.path, "ordner-%d" % folder, "datei-%d" % i), "wb") as f:
                    f.write(b"z" * (i % 7))
        vol.remount(read_only=True)
        for mib in range(80, 281, 40):
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (mib << 20, mib << 20))
            with self.subTest(mib=mib):
                helped = dirorun.run(["-q", vol.path], preexec_fn=limit)
                alone = dirorun.run(["-q", vol.path], preexec_fn=lambda: (limit(), dirorun.one_processor()))
                self.assertEqual((0, b""), (alone[0], alone[2]))
                self.assertEqual(alone, helped)
                self.assertIn(b"\t2400 Dateien, 5 Ordner\n", helped[1])


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsFolderOpenedLateTest(unittest.TestCase):
    # The sanitizers check memory through descriptors of their own: out of them, they
    # take sound objects for broken ones.
    @unittest.skipIf(dirorun.sanitized(), "the sanitizers need descriptors of their own")
    def test_a_folder_that_cannot_be_opened_when_an_entry_needs_it_fails_that_entry(self):
        # Under a limit of descriptors that the walk through the mount meets at a folder,
        # the walk from the records opens a folder only for the entry the records cannot
        # describe (a fifo, which ntfs-3g keeps as a system file): that entry is reported,
        # the others are counted.
        vol = use(self, NtfsVolume(size_mb=32))
        folder = "a/b/c/d/e/f"
        tree.fill(vol.path, [{"file": folder + "/vorher.txt", "size": 10}, {"fifo": folder + "/rohr"},
                             {"file": folder + "/zuletzt.txt", "size": 20}], volume=vol)
        vol.remount(read_only=True)
        message = os.strerror(errno.EMFILE)
        fifo = os.fsencode(os.path.join(vol.path, folder, "rohr"))
        for limit in range(6, 16):
            def limited(limit=limit):
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

            mount = dirorun.run([vol.path], env=THROUGH_THE_MOUNT, preexec_fn=limited)
            if not mount[2].startswith(b"*** ") or mount[2].startswith(b"*** " + fifo + b":"):
                continue  # no folder left unlisted through the mount under this limit
            records = dirorun.run([vol.path], preexec_fn=limited)
            self.assertEqual(0, records[0], records)
            self.assertEqual(b"*** %s: %s\n" % (fifo, message.encode()), records[2])
            self.assertIn(b"\t2 Dateien, 7 Ordner\n\t30 Bytes (30 Bytes)\n", records[1])
            break
        else:
            self.fail("no limit of descriptors under which the walk through the mount fails at a folder")


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsDeepTreeTest(unittest.TestCase):
    def test_a_tree_deeper_than_the_listings_held_is_the_same_from_the_records(self):
        # Deeper than the listings that keep their folder, with links (entries described
        # through the mount) deep down, and after the deep chain in folders above it, whose
        # listings were set aside and taken up again on the way back.
        vol = use(self, NtfsVolume(size_mb=32))
        folder = vol.path
        files = size = 0
        for depth in range(90):
            folder = os.path.join(folder, "d")
            os.mkdir(folder)
            if depth % 20 == 5 or depth >= 85:
                target = "a-%d.txt" % depth
                with open(os.path.join(folder, target), "wb") as f:
                    f.write(b"t" * (depth + 1))
                os.symlink(target, os.path.join(folder, "z-link"))
                # ntfs-3g keeps its own link as a file: a tag of 8 bytes and the target in UTF-16.
                files, size = files + 2, size + depth + 1 + 8 + 2 * len(target)
        vol.remount(read_only=True)
        expected = b"\t%d Dateien, 91 Ordner\n\t%d Bytes (%d Bytes)\n" % (files, size, size)
        for args in (["-q"], special_trees.EVERY_LISTING):
            for preexec_fn in (None, dirorun.one_processor):
                with self.subTest(args=args, one_processor=preexec_fn is not None):
                    records = dirorun.run(args + [vol.path], preexec_fn=preexec_fn)
                    self.assertEqual(dirorun.run(args + [vol.path], env=THROUGH_THE_MOUNT), records)
                    self.assertEqual(b"", records[2])
                    self.assertIn(expected, records[1])


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "strace")
class NtfsUnsoundRecordTest(RecordsMixin, unittest.TestCase):
    def test_an_unsound_record_is_reported_for_its_entry(self):
        vol = use(self, NtfsVolume(size_mb=32))
        for i in range(5):
            with open(os.path.join(vol.path, "f%d.txt" % i), "wb") as f:
                f.write(b"k" * 5000)
        with open(os.path.join(vol.path, "kaputt.txt"), "wb") as f:
            f.write(b"b" * 7000)
        number = os.stat(os.path.join(vol.path, "kaputt.txt")).st_ino
        with vol.unmounted() as image:
            at = record_offset(image, number)
            with open(image, "r+b") as f:
                # The check value at the end of the record's first sector.
                f.seek(at + 510)
                f.write(b"\xee\xee")
        vol.remount(read_only=True)
        records = dirorun.run([vol.path])
        mount = dirorun.run([vol.path], env=THROUGH_THE_MOUNT)
        self.assertEqual(mount, records)
        self.assertEqual(b"*** %s: Input/output error\n" % os.fsencode(os.path.join(vol.path, "kaputt.txt")),
                         records[2])
        self.assertIn(b"\t5 Dateien, 1 Ordner\n\t24,4 KB (25.000 Bytes)\n", records[1])
        self.assertListedFromRecords([], vol.path)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "strace")
class NtfsReparsePointsTest(unittest.TestCase):
    def test_the_reparse_data_of_junctions_and_links_come_from_their_records(self):
        # Junctions and NTFS symbolic links, of files and of folders, whose reparse data the
        # walk reads with every listing: from the records, the same bytes, none of it
        # through the mount's extended attributes.
        vol = use(self, NtfsVolume(size_mb=32))
        entries = []
        for i in range(8):
            target = "C:\\Ziele\\Ordner-%d" % i
            entries.append({"junction": "verbindungen/j-%d" % i, "print": target, "substitute": "\\??\\" + target})
            entries.append({"ntfs_symlink": "verbindungen/s-%d" % i, "print": "..\\ziel-%d" % i,
                            "substitute": "..\\ziel-%d" % i, "relative": True, "dir": i % 2 == 0})
        tree.fill(vol.path, entries, volume=vol)
        vol.remount(read_only=True)
        for args in (special_trees.EVERY_LISTING, ["-q"]):
            with self.subTest(args=args):
                records = dirorun.run(args + [vol.path])
                self.assertEqual(dirorun.run(args + [vol.path], env=THROUGH_THE_MOUNT), records)
                self.assertIn(b"Symlinks/Junctions:\n\t4 Dateien, 12 Ordner\n", records[1])
                self.assertEqual({}, calls(args + [vol.path], "system.ntfs_reparse_data", traced=None))


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS, "strace")
class NtfsReadWriteWalkTest(unittest.TestCase):
    def test_a_volume_written_while_walked_is_walked_through_the_mount(self):
        vol = use(self, NtfsVolume(size_mb=64))
        os.mkdir(os.path.join(vol.path, "neu"))
        for i in range(300):
            with open(os.path.join(vol.path, "fest-%03d" % i), "wb") as f:
                f.write(b"f" * 100)
        stop = threading.Event()

        def write():
            i = 0
            while not stop.is_set():
                with open(os.path.join(vol.path, "neu", "n%05d" % i), "wb") as f:
                    f.write(b"n" * 10)
                i += 1

        writer = threading.Thread(target=write)
        writer.start()
        try:
            counts = calls(["-q", vol.path], vol.path)
            status, out, err = dirorun.run(["-q", vol.path])
        finally:
            stop.set()
            writer.join()
        self.assertGreaterEqual(counts.get("statx", 0), 300, counts)
        self.assertEqual(0, status, err)
        files = int(re.search(rb"Total:\n\t(\d+) Dateien", out).group(1))
        self.assertGreaterEqual(files, 300)


if __name__ == "__main__":
    unittest.main()
