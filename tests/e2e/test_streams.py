"""Alternate data streams: counted for every file and folder (a volume's root too), listed
with -a, kept out of the subtotals, added to the total through their own block, their
clusters in the cluster line, a multiply-linked file's streams counted once, the -a -c
order on a compressed file; on the work disk the same through user.* attributes, with
colons in file and stream names; a stream that vanishes between listing and counting;
a file named like its neighbour's stream path, on both; names with colons printed as
they are in listings, subtotals and error lines."""

import errno
import os
import shutil
import subprocess
import tempfile
import unittest

import dirorun
import ntfsinfo
import tree
import volumes
from expected import after_banner, expected_summary, on_disk, walk_files, walk_files_and_folders
from sizes import clusters, pair
from volumes import NtfsVolume, use

# A ":" inside a stream's name is shown as this character (streams are user.* attributes).
COLON_STAND_IN = "\uf03a"
INDENT = " " * 9


# --------------------------------------------------------------------------- expected text

def shown_name(name):
    """How the listing shows the stream of attribute user.<name>."""
    return ":%s:$DATA" % name.replace(":", COLON_STAND_IN)


def user_streams(path):
    """(name, size) of path's streams in the order the file system lists its attributes."""
    found = []
    for attribute in os.listxattr(path, follow_symlinks=False):
        if attribute.startswith("user.") and len(attribute) > len("user."):
            size = len(os.getxattr(path, attribute, follow_symlinks=False))
            found.append((attribute[len("user."):], size))
    return found


def stream_listing(path, streams, compressed=False):
    """The -a lines of one file or folder; with compressed, each stream's -c line after it."""
    lines = ["STREAMS: " + path]
    for name, size in streams:
        lines.append("%s%s - %s" % (INDENT, shown_name(name), pair(size)))
        if compressed:
            lines.append("KOMPRIMIERT: %s%s" % (path, shown_name(name)))
    return lines


def text_of(lines):
    return "".join(line + "\n" for line in lines)


class StreamRuns:
    """Running the binary: status 0 and nothing on standard error, else the test fails."""

    def run_ok(self, args):
        status, out, err = dirorun.run(args, env={"LANG": "C"})
        self.assertEqual((0, ""), (status, dirorun.text(err)), dirorun.text(out))
        return after_banner(out)


# --------------------------------------------------------------------------- NTFS

@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsStreamTest(StreamRuns, unittest.TestCase):
    CLUSTER = 4096

    def setUp(self):
        self.vol = use(self, NtfsVolume(size_mb=64, cluster=self.CLUSTER))

    def path(self, rel=""):
        return os.path.join(self.vol.path, rel) if rel else self.vol.path

    def c(self, size):
        return clusters(size, self.CLUSTER)

    def test_typical_run(self):
        root = self.path("Daten")
        tree.fill(self.vol.path, [
            {"file": "Daten/a.txt", "size": 1000},
            {"stream": "Daten/a.txt", "name": "info", "size": 20},
            {"dir": "Daten/Sub"},
        ])
        self.assertEqual(20, len(os.getxattr(self.path("Daten/a.txt"), "user.info")))
        out = self.run_ok(["-s:1", root])
        self.assertEqual([
            ">>> %s: 1000 Bytes (1.000 Bytes)" % root,
            " ",
            "Brutto:",
            "\t1 Dateien, 2 Ordner",
            "\t1000 Bytes (1.000 Bytes)",
            "Alternate Data Streams:",
            "\t1 Streams in 1 Dateien und 0 Ordnern",
            "\t20 Bytes (20 Bytes)",
            "Total:",
            "\t2 Dateien und Streams, 2 Ordner",
            "\t1020 Bytes (1.020 Bytes)",
            "\tInklusive Cluster-Verschnitt: " + pair(self.c(1000) + self.c(20)),
            "",
            "",
        ], out.split("\n"))

    def test_listing_example_and_the_same_counters_without_listing(self):
        root = self.path("Daten")
        tree.fill(self.vol.path, [
            {"dir": "Daten"},
            {"stream": "Daten", "name": "meta", "size": 10},
            {"file": "Daten/a.txt", "size": 1000},
            {"stream": "Daten/a.txt", "name": "info", "size": 20},
        ])
        expected = expected_summary(files=1, folders=1, gross=1000, streams=(2, 1, 1, 30),
                                    total_files=3, total_folders=1, total=1030,
                                    slack=self.c(1000) + self.c(20) + self.c(10))
        listing = text_of([
            "STREAMS: %s" % root,
            "         :meta:$DATA - 10 Bytes (10 Bytes)",
            "STREAMS: %s/a.txt" % root,
            "         :info:$DATA - 20 Bytes (20 Bytes)",
        ])
        self.assertEqual(listing + expected, self.run_ok(["-a", root]))
        # The subtotal keeps the file's own bytes only; its line follows the listing.
        self.assertEqual(listing + ">>> %s: %s\n" % (root, pair(1000)) + expected,
                         self.run_ok(["-a", "-s:1", root]))
        # Without -a: the same counters, no STREAMS line.
        for args in ([], ["-c", "-p", "-l", "-j"]):
            with self.subTest(args=args):
                self.assertEqual(expected, self.run_ok(args + [root]))

    def test_stream_clusters_are_rounded_up_each(self):
        root = self.path("r")
        sizes = {"exact": self.CLUSTER, "over": self.CLUSTER + 1, "empty": 0, "one": 1}
        entries = [{"file": "r/data.bin", "size": 5000}, {"file": "r/plain.txt", "size": 10},
                   {"dir": "r/sub"}, {"stream": "r/sub", "name": "tag", "size": 2 * self.CLUSTER - 1}]
        entries += [{"stream": "r/data.bin", "name": n, "size": s} for n, s in sizes.items()]
        tree.fill(self.vol.path, entries)
        data = self.path("r/data.bin")
        sub = self.path("r/sub")
        self.assertEqual(sorted(sizes.items()), sorted(user_streams(data)))
        stream_bytes = sum(sizes.values()) + 2 * self.CLUSTER - 1
        # Every stream fills whole clusters of its own, an empty one none.
        slack = (self.c(5000) + self.c(10) + sum(self.c(s) for s in sizes.values())
                 + self.c(2 * self.CLUSTER - 1))
        self.assertEqual(self.CLUSTER * ((2 + 1) + (1 + 2 + 0 + 1) + 2), slack)
        expected = expected_summary(files=2, folders=2, gross=5010, streams=(5, 1, 1, stream_bytes),
                                    total_files=7, total_folders=2, total=5010 + stream_bytes, slack=slack)
        # One header per carrier, in walk order; its streams in the order the volume lists them.
        lines = []
        for p in walk_files_and_folders(root):
            if user_streams(p):
                lines += stream_listing(p, user_streams(p))
        self.assertEqual(1, lines.count("STREAMS: " + data))
        self.assertEqual(1, lines.count("STREAMS: " + sub))
        self.assertEqual(text_of(lines) + expected, self.run_ok(["-a", root]))
        self.assertEqual(expected, self.run_ok([root]))

    def test_volume_root_streams_are_folder_streams(self):
        root = self.vol.path
        self.assertEqual([], os.listdir(root))
        # ntfs-3g keeps named streams on the root folder of the volume as on any folder.
        tree.fill(root, [
            {"stream": ".", "name": "meta", "size": 10},
            {"stream": ".", "name": "big", "size": 5000},
            {"file": "f", "size": 100},
        ])
        on_root = user_streams(root)
        self.assertEqual([("big", 5000), ("meta", 10)], sorted(on_root))
        expected = expected_summary(files=1, folders=1, gross=100, streams=(2, 0, 1, 5010),
                                    total_files=3, total_folders=1, total=5110,
                                    slack=self.c(100) + self.c(10) + self.c(5000))
        self.assertEqual(text_of(stream_listing(root, on_root)) + expected, self.run_ok(["-a", root]))
        self.assertEqual(expected, self.run_ok([root]))

    def test_streams_of_a_compressed_volume_root_show_their_path(self):
        root = self.vol.path
        tree.write_attrib(root, tree.read_attrib(root) | tree.FILE_ATTRIBUTE_COMPRESSED)
        self.assertTrue(tree.read_attrib(root) & tree.FILE_ATTRIBUTE_COMPRESSED)
        tree.fill(root, [{"stream": ".", "name": "meta", "size": 10}])
        with self.vol.unmounted() as image:
            meta = ntfsinfo.read(image, "").streams["meta"]
        # The stream path "<root>:meta:$DATA" takes the root's attributes, so -c lists it;
        # on disk it takes what the volume gives it: nothing, inside the MFT record.
        self.assertEqual((10, True, 0), (meta.size, meta.resident, meta.on_disk))
        expected = expected_summary(files=0, folders=1, gross=0, compressed=(1, 10, meta.on_disk),
                                    streams=(1, 0, 1, 10), total_files=1, total_folders=1, total=meta.on_disk,
                                    slack=self.c(meta.on_disk))
        self.assertEqual(text_of([
            "STREAMS: %s" % root,
            "         :meta:$DATA - 10 Bytes (10 Bytes)",
            "KOMPRIMIERT: %s:meta:$DATA" % root,
        ]) + expected, self.run_ok(["-a", "-c", root]))
        self.assertEqual("KOMPRIMIERT: %s:meta:$DATA\n" % root + expected, self.run_ok(["-c", root]))

    def test_multiply_linked_file_streams_counted_once(self):
        root = self.path("r")
        tree.fill(self.vol.path, [
            {"file": "r/h", "size": 3000},
            {"stream": "r/h", "name": "hs", "size": 7},
            {"link": "r/sub/h2", "to": "r/h"},
            {"file": "r/other", "size": 50},
        ])
        names = [p for p in walk_files(root) if os.path.basename(p) in ("h", "h2")]
        self.assertEqual(2, len(names))
        self.assertEqual(2, os.lstat(names[0]).st_nlink)
        expected = expected_summary(files=3, folders=2, gross=6050, hard=(1, 3000), streams=(1, 1, 0, 7),
                                    total_files=3, total_folders=2, total=3057,
                                    slack=self.c(3000) + self.c(50) + self.c(7))
        # Listed at the first name met only.
        self.assertEqual(text_of(stream_listing(names[0], [("hs", 7)])) + expected,
                         self.run_ok(["-a", root]))
        self.assertEqual(expected, self.run_ok([root]))

    def test_streams_beyond_what_an_attribute_holds(self):
        # An extended attribute's size query answers at most 64 KiB; ntfs-3g answers so
        # for every larger stream, whose value then cannot be read either. A folder too
        # (with a short name, which ntfs-3g does not count among a folder's links).
        root = self.path("Daten")
        tree.fill(self.vol.path, [
            {"file": "Daten/big.bin", "size": 2000},
            {"dir": "Daten/Langer Ordnername"},
            {"dos_name": "Daten/Langer Ordnername", "short": "LANGER~1"},
            {"file": "Daten/z.txt", "size": 5},
        ])
        big = self.path("Daten/big.bin")
        folder = self.path("Daten/Langer Ordnername")
        self.assertEqual(["big.bin", "Langer Ordnername", "z.txt"], os.listdir(root))
        sizes = {big: {"gross": 100000, "genau": 65536, "klein": 10}, folder: {"ordner": 80000}}
        self.vol.remount(streams="windows")
        for path, streams in sizes.items():
            for name, size in streams.items():
                with open(path + ":" + name, "wb") as f:
                    f.write(b"s" * size)
        self.vol.remount()
        order = {path: [a[len("user."):] for a in os.listxattr(path) if a.startswith("user.")] for path in sizes}
        self.assertEqual(sorted(sizes[big]), sorted(order[big]))
        with self.assertRaises(OSError):
            os.getxattr(big, "user.gross")

        def expected(known):
            listed = {path: [(name, sizes[path][name] if name in known else 65536) for name in order[path]]
                      for path in sizes}
            total = sum(size for streams in listed.values() for _, size in streams)
            return text_of(stream_listing(big, listed[big]) + stream_listing(folder, listed[folder])) + \
                expected_summary(files=2, folders=2, gross=2005, streams=(4, 1, 1, total), total_files=6,
                                 total_folders=2, total=2005 + total,
                                 slack=self.c(2000) + self.c(5) + sum(
                                     self.c(size) for streams in listed.values() for _, size in streams))

        # Their true size, learnt from the volume.
        self.assertEqual(expected(["gross", "genau", "klein", "ordner"]), self.run_ok(["-a", "-x", root]))
        # A user who may not read the volume: each stream that is larger than the
        # attribute can tell is reported; the walk goes on even under -x.
        os.chmod(self.vol.image, 0o600)
        status, out, err = dirorun.run(["-a", "-x", root], user="nobody", env={"LANG": "C"})
        self.assertEqual(0, status)
        self.assertEqual("".join("*** %s:%s:$DATA: %s\n" % (path, name, os.strerror(errno.EOVERFLOW))
                                 for path, name in ((big, "gross"), (folder, "ordner"))), dirorun.text(err))
        self.assertEqual(expected(["genau", "klein"]), after_banner(out))

    def test_compressed_file_lists_each_stream_then_itself(self):
        root = self.path("r")
        tree.fill(self.vol.path, [
            {"compressed_dir": "r/packed"},
            {"file": "r/packed/t.txt", "size": 100000},
            {"stream": "r/packed/t.txt", "name": "first", "size": 5000},
            {"stream": "r/packed/t.txt", "name": "second", "size": 30},
            {"file": "r/plain.txt", "size": 2000},
        ])
        packed = self.path("r/packed/t.txt")
        self.assertTrue(tree.read_attrib(packed) & tree.FILE_ATTRIBUTE_COMPRESSED)
        self.assertFalse(tree.read_attrib(self.path("r/plain.txt")) & tree.FILE_ATTRIBUTE_COMPRESSED)
        streams = user_streams(packed)
        self.assertEqual([("first", 5000), ("second", 30)], sorted(streams))
        with self.vol.unmounted() as image:
            record = ntfsinfo.read(image, "r/packed/t.txt")
        L, D = 100000, record.data.on_disk
        self.assertLess(D, L)
        # The streams carry the file's compression; on disk each takes what the volume
        # gives it: the larger one compressed, the smaller one nothing (inside the record).
        first, second = record.streams["first"].on_disk, record.streams["second"].on_disk
        self.assertTrue(record.streams["first"].flags & ntfsinfo.ATTRIBUTE_COMPRESSED)
        self.assertEqual(0, second)
        expected = expected_summary(files=2, folders=2, gross=L + 2000,
                                    compressed=(3, L + 5030, D + first + second),
                                    streams=(2, 1, 0, 5030), total_files=4, total_folders=2,
                                    total=D + first + second + 2000,
                                    slack=self.c(D) + self.c(2000) + self.c(first) + self.c(second))
        own = "KOMPRIMIERT: %s" % packed
        self.assertEqual(text_of(stream_listing(packed, streams, compressed=True) + [own]) + expected,
                         self.run_ok(["-a", "-c", root]))
        self.assertEqual(text_of(stream_listing(packed, streams)) + expected, self.run_ok(["-a", root]))
        self.assertEqual(text_of(["KOMPRIMIERT: %s%s" % (packed, shown_name(n)) for n, _ in streams] + [own])
                         + expected, self.run_ok(["-c", root]))
        self.assertEqual(expected, self.run_ok([root]))


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsStreamOnDiskTest(StreamRuns, unittest.TestCase):
    """Each stream at what the volume gives it, which NTFS keeps in the stream's own
    attribute and only the MFT record tells: compressed streams of compressed files and
    folders, a sparse stream of a file that is not sparse, a stream held in two records
    (listed once). The figures are the volume's own (ntfsinfo); as another user, who
    cannot read the records, each stream counts at its size."""

    CLUSTER = 4096

    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(size_mb=64, cluster=cls.CLUSTER))
        cls.root = os.path.join(cls.vol.path, "r")
        tree.fill(cls.vol.path, [
            {"compressed_dir": "r/packed"},
            {"file": "r/packed/t.txt", "size": 50000},
            {"stream": "r/packed/t.txt", "name": "klein", "size": 30000},
            {"compressed_dir": "r/packed/folder"},
            {"stream": "r/packed/folder", "name": "ordner", "size": 60000},
            {"file": "r/holes.bin", "size": 100},
            {"file": "r/pieces.bin", "size": 10},
        ])
        cls.vol.remount(streams="windows")
        with open(os.path.join(cls.root, "packed", "t.txt") + ":gross", "wb") as f:
            f.write(b"g" * 130000)
        with open(os.path.join(cls.root, "holes.bin") + ":hole", "wb") as f:
            f.seek(4 << 20)
            f.write(b"abcd")
        # Appended to between other files' writes, the stream's clusters lie in so many
        # pieces that its run list takes a second MFT record.
        block = bytes(range(256)) * 16
        for i in range(1000):
            with open(os.path.join(cls.root, "pieces.bin") + ":fs", "ab") as f:
                f.write(block)
            with open(os.path.join(cls.root, "fill", "%04d" % i) if os.path.isdir(os.path.join(cls.root, "fill"))
                      else cls._fill_folder(), "wb") as f:
                f.write(block)
        cls.vol.remount()
        cls.files = [p for p in walk_files(cls.root)]
        with cls.vol.unmounted() as image:
            cls.records = {p: ntfsinfo.read(image, os.path.relpath(p, cls.vol.path))
                           for p in cls.files + [os.path.join(cls.root, "packed", "folder")]}

    @classmethod
    def _fill_folder(cls):
        os.mkdir(os.path.join(cls.root, "fill"))
        return os.path.join(cls.root, "fill", "first")

    def test_premise_what_the_volume_holds(self):
        packed = self.records[os.path.join(self.root, "packed", "t.txt")]
        for name in ("klein", "gross"):
            self.assertTrue(packed.streams[name].flags & ntfsinfo.ATTRIBUTE_COMPRESSED, name)
            self.assertLess(packed.streams[name].on_disk, packed.streams[name].size, name)
        folder = self.records[os.path.join(self.root, "packed", "folder")].streams["ordner"]
        self.assertTrue(folder.flags & ntfsinfo.ATTRIBUTE_COMPRESSED)
        holes = self.records[os.path.join(self.root, "holes.bin")]
        self.assertFalse(holes.attributes & 0x200)
        self.assertTrue(holes.streams["hole"].flags & ntfsinfo.ATTRIBUTE_SPARSE)
        self.assertEqual(((4 << 20) + 4, self.CLUSTER), (holes.streams["hole"].size, holes.streams["hole"].on_disk))
        # ntfs-3g names the stream once for each of its two records.
        pieces = os.path.join(self.root, "pieces.bin")
        self.assertEqual(["user.fs", "user.fs"], os.listxattr(pieces))
        self.assertEqual(4096000, self.records[pieces].streams["fs"].size)

    def expected(self, known):
        """The summary, each stream at the volume's size on disk where known, else at its size."""
        folder = os.path.join(self.root, "packed", "folder")
        net = total = slack = stream_count = stream_bytes = 0
        compressed = [0, 0, 0]
        sparse = [0, 0, 0]
        in_files = 0
        for path in self.files + [folder]:
            record = self.records[path]
            entries = []
            if path != folder:
                on_disk_size = record.data.on_disk if record.attributes & 0xA00 else record.data.size
                entries.append((record.data.size, on_disk_size, record.attributes))
                net += record.data.size
                in_files += 1 if record.streams else 0
            for stream in record.streams.values():
                # Unknown to the attribute's size query beyond 64 KiB: counted at that, reported.
                size = stream.size if known else min(stream.size, 65536)
                stream_count += 1
                stream_bytes += size
                # A stream takes its file's attributes and, where the record is read, its own.
                attributes = record.attributes | (0x800 if stream.flags & ntfsinfo.ATTRIBUTE_COMPRESSED else 0) \
                    | (0x200 if stream.flags & ntfsinfo.ATTRIBUTE_SPARSE and known else 0)
                # A stream whose size stays unknown has no attributes either.
                if size < stream.size:
                    attributes = 0
                entries.append((size, stream.on_disk if known else size, attributes))
            for size, on_disk_size, attributes in entries:
                if attributes & 0x800:
                    compressed = [compressed[0] + 1, compressed[1] + size, compressed[2] + on_disk_size]
                elif attributes & 0x200:
                    sparse = [sparse[0] + 1, sparse[1] + size, sparse[2] + on_disk_size]
                else:
                    on_disk_size = size
                total += on_disk_size
                slack += clusters(on_disk_size, self.CLUSTER)
        folders = 4  # r, packed, packed/folder, fill
        return expected_summary(files=len(self.files), folders=folders, gross=net, compressed=tuple(compressed),
                                sparse=tuple(sparse) if sparse[0] else None,
                                streams=(stream_count, in_files, 1, stream_bytes),
                                total_files=len(self.files) + stream_count, total_folders=folders, total=total,
                                slack=slack)

    def test_streams_at_their_size_on_disk(self):
        body = self.run_ok([self.root])
        self.assertEqual(self.expected(known=True), body)

    def test_stream_in_two_records_listed_once(self):
        body = self.run_ok(["-a", os.path.join(self.root, "pieces.bin")[:-len("/pieces.bin")]])
        pieces = os.path.join(self.root, "pieces.bin")
        self.assertEqual(1, body.count("STREAMS: %s\n" % pieces))
        self.assertIn("STREAMS: %s\n         :fs:$DATA - %s\n" % (pieces, pair(4096000)), body)
        self.assertNotIn("         :fs:$DATA - %s\n         :fs:$DATA" % pair(4096000), body)

    def test_another_user_counts_each_stream_at_its_size(self):
        os.chmod(self.vol.image, 0o600)
        self.addCleanup(os.chmod, self.vol.image, 0o644)
        status, out, err = dirorun.run([self.root], user="nobody", env={"LANG": "C"})
        unknown = sorted("*** %s:%s:$DATA: %s" % (path, name, os.strerror(errno.EOVERFLOW))
                         for path in self.files for name, stream in self.records[path].streams.items()
                         if stream.size > 65536)
        self.assertEqual((0, unknown), (status, sorted(dirorun.text(err).splitlines())))
        self.assertEqual(self.expected(known=False), after_banner(out))


# --------------------------------------------------------------------------- work disk (ext4)

@unittest.skipUnless(shutil.which("setfattr"), "setfattr (package attr) is needed")
class WorkDiskStreamTest(StreamRuns, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dirometer-streams-")
        self.addCleanup(shutil.rmtree, self.root, True)
        try:
            os.setxattr(self.root, "user.probe", b"x")
            os.removexattr(self.root, "user.probe")
        except OSError as exc:
            self.skipTest("the temp folder keeps no user attributes: %s" % exc)
        self.cluster = os.statvfs(self.root).f_frsize

    def c(self, size):
        return clusters(size, self.cluster)

    def p(self, rel):
        return os.path.join(self.root, rel)

    def setfattr(self, path, name, value):
        subprocess.run(["setfattr", "-n", name, "-v", value, path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def test_user_attributes_are_streams(self):
        tree.fill(self.root, [{"file": "a.txt", "size": 1000}, {"dir": "empty"}])
        self.setfattr(self.root, "user.meta", "0123456789")
        self.setfattr(self.p("a.txt"), "user.info", "x" * 20)
        # Attributes of other name spaces are no streams.
        self.setfattr(self.p("a.txt"), "trusted.hidden", "not a stream")
        expected = expected_summary(files=1, folders=2, gross=1000, streams=(2, 1, 1, 30),
                                    total_files=3, total_folders=2, total=1030,
                                    slack=self.c(1000) + self.c(20) + self.c(10))
        self.assertEqual(text_of([
            "STREAMS: %s" % self.root,
            "         :meta:$DATA - 10 Bytes (10 Bytes)",
            "STREAMS: %s/a.txt" % self.root,
            "         :info:$DATA - 20 Bytes (20 Bytes)",
        ]) + expected, self.run_ok(["-a", self.root]))
        self.assertEqual(expected, self.run_ok([self.root]))

    def test_root_given_as_a_link_counts_the_streams_of_its_target(self):
        # As a junction root is opened through to its target, so is a link root.
        tree.fill(self.root, [{"file": "target/a.txt", "size": 1000}])
        self.setfattr(self.p("target"), "user.meta", "0123456789")
        self.setfattr(self.p("target/a.txt"), "user.info", "x" * 20)
        link = self.p("link")
        os.symlink("target", link)
        expected = expected_summary(files=1, folders=1, gross=1000, streams=(2, 1, 1, 30),
                                    total_files=3, total_folders=1, total=1030,
                                    slack=self.c(1000) + self.c(20) + self.c(10))
        self.assertEqual(text_of(stream_listing(link, [("meta", 10)])
                                 + stream_listing(link + "/a.txt", [("info", 20)])) + expected,
                         self.run_ok(["-a", link]))
        self.assertEqual(expected, self.run_ok([link]))

    def test_colons_in_file_and_stream_names(self):
        tree.fill(self.root, [{"file": "a:b:c.txt", "size": 3}, {"file": "f", "size": 4}])
        self.setfattr(self.p("a:b:c.txt"), "user.s", "12345")
        self.setfattr(self.p("f"), "user.x:y", "abc")
        listing = {
            self.p("a:b:c.txt"): ["STREAMS: %s/a:b:c.txt" % self.root,
                                  "         :s:$DATA - 5 Bytes (5 Bytes)"],
            # The stream's own colon is shown as U+F03A, so the listed name has two colons only.
            self.p("f"): ["STREAMS: %s/f" % self.root,
                          "         :x\uf03ay:$DATA - 3 Bytes (3 Bytes)"],
        }
        lines = [line for p in walk_files(self.root) for line in listing[p]]
        expected = expected_summary(files=2, folders=1, gross=7, streams=(2, 2, 0, 8),
                                    total_files=4, total_folders=1, total=15,
                                    slack=self.c(3) + self.c(4) + self.c(5) + self.c(3))
        # No error: each stream path "<file>:NAME:$DATA" led back to its attribute.
        self.assertEqual(text_of(lines) + expected, self.run_ok(["-a", self.root]))
        self.assertEqual(expected, self.run_ok([self.root]))

    @volumes.skip_unless_root_and()
    def test_names_with_colons_print_as_they_are(self):
        # A folder "x:y" holding a file "a:b" (with a stream "c:d") and a locked folder "n:o".
        base = self.root
        os.chmod(base, 0o755)
        tree.fill(base, [
            {"file": "x:y/a:b", "size": 10},
            {"stream": "x:y/a:b", "name": "c:d", "size": 2},
            {"dir": "x:y/n:o"},
            {"chmod": "x:y/n:o", "mode": 0o000},
        ])
        folder = os.path.join(base, "x:y")
        listing = ("STREAMS: %s/a:b\n" % folder
                   + INDENT + ":c%sd:$DATA - 2 Bytes (2 Bytes)\n" % COLON_STAND_IN)
        error = "*** %s/n:o: Permission denied\n" % folder
        # The folder given as it is, and relative to the current directory.
        for args, cwd, subtotals, folders in (
                (["-a", "-s:2", base], None, [folder, base], 3),
                (["-a", "-s:1", "x:y"], base, [folder], 2)):
            with self.subTest(args=args):
                status, out, err = dirorun.run(args, cwd=cwd, user="nobody", env={"LANG": "C"})
                self.assertEqual((0, error.encode()), (status, err))
                summary = expected_summary(files=1, folders=folders, gross=10, streams=(1, 1, 0, 2),
                                           total_files=2, total_folders=folders, total=12,
                                           slack=self.c(10) + self.c(2))
                lines = "".join(">>> %s: 10 Bytes (10 Bytes)\n" % p for p in subtotals)
                self.assertEqual((listing + lines + summary).encode(),
                                 after_banner(out).encode("utf-8", "surrogateescape"))
        status, _, err = dirorun.run(["no:such"], cwd=base, env={"LANG": "C"})
        self.assertEqual((1, "*** Fehler: no:such ist kein gültiges Verzeichnis.\n".encode()), (status, err))

    def test_stream_names_of_any_bytes_are_printed_as_they_are(self):
        path = self.p("odd")
        with open(path, "wb") as f:
            f.write(b"12")
        # U+F03A itself too, the stand-in that a ':' of a name is shown as.
        names = [b"\xff\xfe", b"line\nbreak", b"back\\slash", b"x:$DATA", b"x\xef\x80\xba$DATA"]
        for i, name in enumerate(names):
            os.setxattr(path, b"user." + name, b"v" * (i + 1))
        status, out, err = dirorun.run(["-a", self.root])
        self.assertEqual((0, b""), (status, err))
        expected = b"STREAMS: " + os.fsencode(path) + b"\n"
        for attribute in os.listxattr(path):
            raw = os.fsencode(attribute)[len(b"user."):]
            size = len(os.getxattr(path, attribute))
            expected += (b"         :" + raw.replace(b":", COLON_STAND_IN.encode()) + b":$DATA - "
                         + pair(size).encode() + b"\n")
        self.assertIn(expected + b" \nBrutto:\n", out)
        self.assertIn("\t%d Streams in 1 Dateien und 0 Ordnern\n\t%s\n" % (len(names), pair(15)),
                      dirorun.text(out))

    def test_stream_that_vanishes_after_the_listing(self):
        # The stream is removed while the program is held at its first look at the stream
        # path (GetFileAttributesW, called for streams only), after the list was read.
        path = self.p("f")
        with open(path, "wb") as f:
            f.write(b"abc")
        stream_path = path + ":s:$DATA"
        for args, reported in ((["-a"], True), (["-a", "-q"], False)):
            with self.subTest(args=args):
                os.setxattr(path, "user.s", b"12345")
                status, out, err, log = dirorun.run_interrupted(
                    args + [self.root], "GetFileAttributesW", ["setfattr", "-x", "user.s", path])
                self.assertEqual(0, status, log)
                self.assertNotIn("user.s", os.listxattr(path), log)
                # Counted from its record: listed, in the block, its clusters in the line.
                expected = expected_summary(files=1, folders=1, gross=3, streams=(1, 1, 0, 5), total_files=2,
                                            total_folders=1, total=8, slack=self.c(3) + self.c(5))
                self.assertEqual(text_of(stream_listing(path, [("s", 5)])) + expected, after_banner(out))
                # Its attributes and the access test fail, each reported with the stream path.
                message = "*** %s: No such file or directory\n" % stream_path
                self.assertEqual(message * 2 if reported else "", dirorun.text(err))


# --------------------------------------------------------------------------- lookalike names

class LookalikeStreamPath(StreamRuns):
    """Beside g with its 3-byte stream s lies a sparse file literally named "g:s:$DATA"
    with a stream of its own. The stream path that the program builds from g's record
    reads the same, and must still reach g's stream; the file counts as itself.
    A subclass sets self.base (an empty folder) and self.cluster."""

    def c(self, size):
        return clusters(size, self.cluster)

    def test_file_named_like_a_stream_path_keeps_apart_from_that_stream(self):
        root = os.path.join(self.base, "r")
        size = 8 << 20
        tree.fill(self.base, [
            {"file": "r/g", "size": 4},
            {"stream": "r/g", "name": "s", "size": 3},
            {"file": "r/g:s:$DATA", "size": 65536, "noise": True, "sparse_size": size},
            {"stream": "r/g:s:$DATA", "name": "own", "size": 5},
        ])
        g = os.path.join(root, "g")
        lookalike = os.path.join(root, "g:s:$DATA")
        self.assertEqual(["g", "g:s:$DATA"], sorted(os.listdir(root)))
        allocated = on_disk(lookalike)
        self.assertTrue(0 < allocated < size, allocated)
        own = self.stream_on_disk(lookalike, "own", 5)
        # g's stream is plain; the lookalike and its own stream are sparse, each listed once.
        lines_of = {
            g: stream_listing(g, [("s", 3)]),
            lookalike: stream_listing(lookalike, [("own", 5)])
            + ["SPARSE FILE: %s:own:$DATA" % lookalike, "SPARSE FILE: %s" % lookalike],
        }
        lines = [line for p in walk_files(root) for line in lines_of[p]]
        expected = expected_summary(files=2, folders=1, gross=4 + size, sparse=(2, size + 5, allocated + own),
                                    streams=(2, 2, 0, 8), total_files=4, total_folders=1,
                                    total=4 + allocated + 3 + own,
                                    slack=self.c(4) + self.c(allocated) + self.c(3) + self.c(own))
        self.assertEqual(text_of(lines) + expected, self.run_ok(["-a", "-p", root]))
        self.assertEqual(expected, self.run_ok([root]))


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsLookalikeStreamPathTest(LookalikeStreamPath, unittest.TestCase):
    # ntfs-3g, mounted without windows_names, takes ':' in a name as any other character.
    def setUp(self):
        self.cluster = 4096
        self.vol = use(self, NtfsVolume(size_mb=64, cluster=self.cluster))
        self.base = self.vol.path

    def stream_on_disk(self, path, name, size):
        # What the volume gives the stream (a few bytes: nothing, inside the MFT record).
        with self.vol.unmounted() as image:
            return ntfsinfo.read(image, os.path.relpath(path, self.base)).streams[name].on_disk


@unittest.skipUnless(shutil.which("setfattr"), "setfattr (package attr) is needed")
class WorkDiskLookalikeStreamPathTest(LookalikeStreamPath, unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="dirometer-lookalike-")
        self.addCleanup(shutil.rmtree, self.base, True)
        try:
            os.setxattr(self.base, "user.probe", b"x")
            os.removexattr(self.base, "user.probe")
        except OSError as exc:
            self.skipTest("the temp folder keeps no user attributes: %s" % exc)
        self.cluster = os.statvfs(self.base).f_frsize

    def stream_on_disk(self, path, name, size):
        # A user attribute's size on disk is its size.
        return size


if __name__ == "__main__":
    unittest.main()
