"""Reparse points end to end: junctions, symbolic links, other name surrogates and mount
points are counted but never followed, a filter's tag that is no name surrogate is the
file or folder it is; -j lists them with their target; a failure to read their
data is reported (unless -q) and the entry stays counted; a root that is itself a link
is walked through like a plain folder."""

import errno
import os
import shutil
import subprocess
import unittest

import ntfsinfo
import tree
import volumes
from dirorun import parse_summary, run, text
from expected import after_banner, expected_summary as summary_of, walk_files
from sizes import clusters, pair
from volumes import Ext4Volume, NtfsVolume, TmpfsMount, use

JUNCTION_PRINT = "C:\\Data"
JUNCTION_SUB = "\\??\\C:\\Data"
# A filter that keeps the entry's data in it (compact files), and a name surrogate that
# ntfs-3g does not know either.
DATA_TAG = 0x80000017
SURROGATE_TAG = 0xA0000019


def split_output(out):
    """(lines printed between the banner and the summary, the summary text)."""
    body = after_banner(out)
    summary_at = body.index(" \nBrutto:\n")
    listing = body[:summary_at].split("\n")
    if listing and listing[-1] == "":
        listing.pop()
    return listing, body[summary_at:]


def expected_summary(files, folders, net, reparse_files, reparse_folders, slack):
    """The summary as the program must print it, from figures the test knows: the
    reparse points are counted in the gross figures and taken out of the total."""
    return summary_of(files=files, folders=folders, gross=net,
                      total_files=files - reparse_files, total_folders=folders - reparse_folders,
                      total=net, slack=slack,
                      reparse=(reparse_files, reparse_folders) if reparse_files or reparse_folders else None)


def slack_of(sizes, cluster):
    return sum(clusters(size, cluster) for size in sizes)


class ReparseRunMixin:
    """Runs the binary and checks it ended well."""

    def walk(self, args, **kwargs):
        status, out, err = run(args, **kwargs)
        self.assertEqual(0, status, text(out) + text(err))
        return out, text(err)

    def assert_listing(self, expected, listing):
        # The order is that of the folder listing; every line must be there exactly once.
        self.assertEqual(sorted(expected), sorted(listing))


# --------------------------------------------------------------------------- NTFS


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsReparsePointTest(ReparseRunMixin, unittest.TestCase):
    """One NTFS volume: a tree full of reparse points, and the folder they point to.

    ntfs-3g resolves an absolute junction "C:\\..." through the folder .NTFS-3G/C: at the
    top of the volume, so the junctions below really lead somewhere on Linux: a walk
    that followed them would count the target's files (and, through Data/Loop, loop).
    """

    CLUSTER = 4096

    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(size_mb=64, cluster=cls.CLUSTER))
        cls.top = cls.vol.path
        cls.result = tree.fill(cls.top, [
            {"file": "Disk/Data/in.txt", "size": 3000},
            {"file": "Disk/Data/sub/deep.txt", "size": 10},
            {"junction": "Disk/Data/Loop", "print": JUNCTION_PRINT, "substitute": JUNCTION_SUB},
            {"symlink": ".NTFS-3G/C:", "to": "../Disk"},
            {"file": "Tree/a.txt", "size": 5000},
            {"file": "Tree/sub/b.txt", "size": 100},
            {"junction": "Tree/J", "print": JUNCTION_PRINT, "substitute": JUNCTION_SUB},
            {"junction": "Tree/J2", "print": "", "substitute": JUNCTION_SUB},
            {"junction": "Tree/EJ", "print": "", "substitute": ""},
            {"ntfs_symlink": "Tree/L", "print": "..\\x", "substitute": "..\\x", "relative": True},
            {"ntfs_symlink": "Tree/LD", "print": "..\\Disk\\Data", "substitute": "..\\Disk\\Data",
             "relative": True, "dir": True},
            {"ntfs_symlink": "Tree/E", "print": "", "substitute": ""},
            {"reparse": "Tree/R", "tag": DATA_TAG, "data": b"payload"},
            {"reparse": "Tree/RD", "tag": DATA_TAG, "data": b"payload", "dir": True},
            {"reparse": "Tree/S", "tag": SURROGATE_TAG, "data": b"payload"},
            {"reparse": "Tree/SD", "tag": SURROGATE_TAG, "data": b"payload", "dir": True},
            {"junction": "JR", "print": JUNCTION_PRINT, "substitute": JUNCTION_SUB},
        ], volume=cls.vol)
        cls.root = os.path.join(cls.top, "Tree")
        cls.data = os.path.join(cls.top, "Disk", "Data")

    def p(self, rel):
        return os.path.join(self.root, rel)

    def test_junctions_really_lead_to_the_data_folder(self):
        # The premise of the tests below: Linux would follow them into a full folder.
        for link in (self.p("J"), self.p("J2"), self.p("LD"), os.path.join(self.top, "JR")):
            self.assertEqual(sorted(["Loop", "in.txt", "sub"]), sorted(os.listdir(link)), link)

    def unlistable(self):
        # ntfs-3g cannot list a folder whose tag it does not know.
        return "*** %s: %s\n" % (self.p("RD"), os.strerror(errno.ENOTSUP))

    def test_listing_with_j_names_kind_and_target(self):
        out, err = self.walk(["-j", self.root], env={"LC_ALL": "C"})
        listing, summary = split_output(out)
        self.assertEqual(self.unlistable(), err)
        self.assert_listing([
            "VERBINDUNG: %s -> C:\\Data" % self.p("J"),
            "VERBINDUNG: %s -> \\??\\C:\\Data" % self.p("J2"),
            "VERBINDUNG: %s" % self.p("EJ"),
            "SYMLINK: %s -> ..\\x" % self.p("L"),
            "SYMLINK: %s -> ..\\Disk\\Data" % self.p("LD"),
            "SYMLINK: %s" % self.p("E"),
            "REPARSE POINT [0x80000017]: %s" % self.p("R"),
            "REPARSE POINT [0x80000017]: %s" % self.p("RD"),
            "REPARSE POINT [0xa0000019]: %s" % self.p("S"),
            "REPARSE POINT [0xa0000019]: %s" % self.p("SD"),
        ], listing)
        # Files: a.txt, sub/b.txt, R (empty) and the link files L, E, S; folders: Tree,
        # sub, RD and the link folders J, J2, EJ, LD, SD. Nothing of Data is counted.
        self.assertEqual(expected_summary(6, 8, 5000 + 100, 3, 5,
                                          slack_of([5000, 100], self.CLUSTER)), summary)

    def test_without_j_nothing_is_listed_and_counts_are_the_same(self):
        out_j, _ = self.walk(["-j", self.root])
        out, err = self.walk([self.root], env={"LC_ALL": "C"})
        listing, summary = split_output(out)
        self.assertEqual(([], self.unlistable()), (listing, err))
        self.assertEqual(split_output(out_j)[1], summary)

    def test_link_folders_are_not_entered(self):
        out, _ = self.walk(["-j", "-s:-1", self.root])
        listing, _ = split_output(out)
        subtotals = [line for line in listing if line.startswith(">>> ")]
        # Every folder entered gets a line; the link folders get none, the folder of
        # the other tag is entered (and cannot be listed).
        self.assertEqual(sorted([">>> %s: %s" % (self.p("sub"), pair(100)),
                                 ">>> %s: %s" % (self.p("RD"), pair(0)),
                                 ">>> %s: %s" % (self.root, pair(5100))]), sorted(subtotals))
        self.assertEqual(">>> %s: %s" % (self.root, pair(5100)), subtotals[-1])
        for line in listing:
            self.assertNotIn("in.txt", line)
            self.assertNotIn("Loop", line)

    def test_junction_as_root_is_walked_through_and_not_counted(self):
        for root in (os.path.join(self.top, "JR"), self.p("LD")):
            with self.subTest(root=root):
                out, err = self.walk(["-j", "-s:-1", root])
                listing, summary = split_output(out)
                self.assertEqual("", err)
                # No line for the root itself: only the junction inside its target, and
                # the subtotals of the folders walked below the root's own path.
                self.assertEqual(sorted([
                    "VERBINDUNG: %s -> C:\\Data" % os.path.join(root, "Loop"),
                    ">>> %s: %s" % (os.path.join(root, "sub"), pair(10)),
                    ">>> %s: %s" % (root, pair(3010)),
                ]), sorted(listing))
                # Files in.txt and deep.txt; folders: the root, sub and Loop, of which
                # only Loop is a reparse folder. No streams, no reparse file.
                self.assertEqual(expected_summary(2, 3, 3010, 0, 1,
                                                  slack_of([3000, 10], self.CLUSTER)), summary)

    def test_junction_root_counts_like_its_target(self):
        _, through_link = split_output(self.walk([os.path.join(self.top, "JR")])[0])
        _, direct = split_output(self.walk([self.data])[0])
        self.assertEqual(direct, through_link)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsDataReparsePointTest(ReparseRunMixin, unittest.TestCase):
    """Reparse points of filters that keep the entry's data in the entry: cloud files
    (placeholders and full ones, and a synced folder), a compact file with its data
    stream, a deduplicated file. Each is the file or folder it is: its size, streams,
    sparse figures and clusters as the volume holds them (read by ntfsinfo), listed
    with -j; ntfs-3g cannot list the tagged folder, which is reported and counted as a
    folder. A name surrogate beside them is still a link."""

    CLUSTER = 4096
    CLOUD = 0x9000701A
    WOF = 0x80000017
    DEDUP = 0x80000013
    SPARSE = 0x200
    OFFLINE = 0x1000
    FILES = ["Sync/full.docx", "Sync/placeholder.docx", "Sync/partial.bin", "compact.exe", "dedup.bin",
             "plain.txt"]

    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(size_mb=64, cluster=cls.CLUSTER))
        cls.root = os.path.join(cls.vol.path, "root")
        tree.fill(cls.root, [
            {"file": "Sync/full.docx", "size": 50000, "noise": True},
            {"file": "Sync/placeholder.docx", "sparse_size": 2000000},
            {"attrib": "Sync/placeholder.docx", "set": cls.OFFLINE},
            {"file": "Sync/partial.bin", "size": 10000, "noise": True, "sparse_size": 500000},
            {"file": "Sync/Folder/inner.txt", "size": 3000},
            {"file": "compact.exe", "sparse_size": 300000},
            {"stream": "compact.exe", "name": "WofCompressedData", "size": 40000, "noise": True},
            {"file": "dedup.bin", "size": 70000, "noise": True},
            {"file": "plain.txt", "size": 1000},
        ])
        tree.fill(cls.root, [
            {"reparse": "Sync/full.docx", "tag": cls.CLOUD, "data": b"\x01\x00\x00\x00"},
            {"reparse": "Sync/placeholder.docx", "tag": cls.CLOUD, "data": b"\x01\x00\x00\x00"},
            {"reparse": "Sync/partial.bin", "tag": cls.CLOUD, "data": b"\x01\x00\x00\x00"},
            {"reparse": "Sync/Folder", "tag": cls.CLOUD, "data": b"\x01\x00\x00\x00", "dir": True},
            {"reparse": "compact.exe", "tag": cls.WOF, "data": bytes([1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0])},
            {"reparse": "dedup.bin", "tag": cls.DEDUP, "data": bytes(16)},
            {"junction": "J", "print": JUNCTION_PRINT, "substitute": JUNCTION_SUB},
        ], volume=cls.vol)
        with cls.vol.unmounted() as image:
            cls.records = {rel: ntfsinfo.read(image, "root/" + rel) for rel in cls.FILES + ["Sync/Folder"]}

    def p(self, rel):
        return os.path.join(self.root, rel)

    def test_premise_tags_and_allocation_on_the_volume(self):
        tags = {rel: record.reparse_tag for rel, record in self.records.items()}
        self.assertEqual({"Sync/full.docx": self.CLOUD, "Sync/placeholder.docx": self.CLOUD,
                          "Sync/partial.bin": self.CLOUD, "Sync/Folder": self.CLOUD, "compact.exe": self.WOF,
                          "dedup.bin": self.DEDUP, "plain.txt": None}, tags)
        placeholder = self.records["Sync/placeholder.docx"]
        self.assertEqual((2000000, 0), (placeholder.data.size, placeholder.data.on_disk))
        self.assertTrue(placeholder.attributes & self.SPARSE)
        self.assertEqual(40000, self.records["compact.exe"].streams["WofCompressedData"].size)
        # What ntfs-3g shows instead: links that it cannot follow, of the link text's size.
        for rel in self.records:
            if rel != "plain.txt":
                self.assertTrue(os.path.islink(self.p(rel)), rel)
                self.assertTrue(os.readlink(self.p(rel)).startswith("unsupported reparse tag"), rel)

    def expected(self):
        """The -j -a -c -p listing lines and the summary, from the volume's records."""
        lines = ["VERBINDUNG: %s -> %s" % (self.p("J"), JUNCTION_PRINT),
                 "REPARSE POINT [0x%08x]: %s" % (self.CLOUD, self.p("Sync/Folder"))]
        net = slack = streams = stream_bytes = 0
        sparse = [0, 0, 0]
        for rel in self.FILES:
            record = self.records[rel]
            if record.reparse_tag is not None:
                lines.append("REPARSE POINT [0x%08x]: %s" % (record.reparse_tag, self.p(rel)))
            # An entry of a sparse file, stream or not, counts at its size on disk.
            entries = [(self.p(rel), record.data.size, record.data.on_disk)]
            if record.streams:
                lines.append("STREAMS: %s" % self.p(rel))
            for name, stream in sorted(record.streams.items()):
                lines.append("         :%s:$DATA - %s" % (name, pair(stream.size)))
                entries.append(("%s:%s:$DATA" % (self.p(rel), name), stream.size, stream.size))
                streams += 1
                stream_bytes += stream.size
            net += record.data.size
            for path, size, on_disk in entries:
                if record.attributes & self.SPARSE:
                    lines.append("SPARSE FILE: %s" % path)
                    sparse = [sparse[0] + 1, sparse[1] + size, sparse[2] + on_disk]
                    slack += clusters(on_disk, self.CLUSTER)
                else:
                    slack += clusters(size, self.CLUSTER)
        files = len(self.FILES)
        # Folders: root, Sync, Sync/Folder (entered, not listable) and the junction J.
        summary = summary_of(files=files, folders=4, gross=net, reparse=(0, 1), sparse=tuple(sparse),
                             streams=(streams, 1, 0, stream_bytes), total_files=files + streams,
                             total_folders=3, total=net + stream_bytes - (sparse[1] - sparse[2]), slack=slack)
        return lines, summary

    def test_counted_as_the_volume_holds_them(self):
        lines, summary = self.expected()
        out, err = self.walk(["-j", "-a", "-c", "-p", self.root], env={"LC_ALL": "C"})
        listing, printed = split_output(out)
        self.assertEqual("*** %s: %s\n" % (self.p("Sync/Folder"), os.strerror(errno.ENOTSUP)), err)
        self.assert_listing(lines, listing)
        self.assertEqual(summary, printed)

    def test_tagged_folder_is_entered_with_a_subtotal(self):
        out, _ = self.walk(["-s:-1", self.root])
        listing, _ = split_output(out)
        sync = sum(self.records[rel].data.size for rel in self.FILES if rel.startswith("Sync/"))
        self.assertIn(">>> %s: %s" % (self.p("Sync/Folder"), pair(0)), listing)
        self.assertIn(">>> %s: %s" % (self.p("Sync"), pair(sync)), listing)

    def test_unreadable_volume_reports_what_stays_unknown(self):
        # Another user cannot read the image: sizes and streams of the tagged files stay
        # unknown, each such file is reported, and counts at what ntfs-3g says it takes.
        os.chmod(self.vol.image, 0o600)
        self.addCleanup(os.chmod, self.vol.image, 0o644)
        out, err = self.walk(["-q", self.root], user="nobody")
        self.assertEqual("", err)
        out, err = self.walk([self.root], user="nobody", env={"LC_ALL": "C"})
        denied = os.strerror(errno.EACCES)
        tagged = [rel for rel in self.FILES if self.records[rel].reparse_tag is not None]
        self.assertEqual(sorted(["*** %s: %s" % (self.p(rel), denied) for rel in tagged] +
                                ["*** %s: %s" % (self.p("Sync/Folder"), os.strerror(errno.ENOTSUP))]),
                         sorted(err.splitlines()))
        gross = parse_summary(out).bytes_of("Brutto")
        allocated = sum(os.lstat(self.p(rel)).st_blocks * 512 for rel in tagged) + self.records["plain.txt"].data.size
        self.assertEqual([allocated], gross)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsMalformedReparseDataTest(ReparseRunMixin, unittest.TestCase):
    """Raw buffers that ntfs-3g takes although their names lie partly or wholly outside
    the data: shown without a target when the name is outside, never read beyond."""

    SUB = "\\??\\C:\\x"
    PRINT = "C:\\x"

    def cases(self):
        sub, prn = self.SUB, self.PRINT
        sub_bytes = 2 * len(sub)
        # (name, buffer, is folder, target shown or None)
        return [
            ("print_offset_past_end", tree.mount_point_buffer(sub, prn, print_offset=200), True, None),
            ("print_offset_at_limit", tree.mount_point_buffer(sub, prn, print_offset=0xFFFE), True, None),
            ("print_length_past_end", tree.mount_point_buffer(sub, prn, print_length=0x400), True, None),
            ("print_length_at_limit", tree.mount_point_buffer(sub, prn, print_length=0xFFFF), True, None),
            # Reaches two bytes beyond the data: the whole name is refused.
            ("print_one_unit_too_long", tree.mount_point_buffer(sub, prn, print_length=2 * len(prn) + 4),
             True, None),
            # Up to and including the terminator: the copy stops at the zero unit.
            ("print_with_terminator", tree.mount_point_buffer(sub, prn, print_length=2 * len(prn) + 2),
             True, prn),
            ("odd_print_length", tree.mount_point_buffer(sub, prn, print_length=7), True, prn[:3]),
            ("odd_print_offset", tree.mount_point_buffer(sub, prn, print_offset=sub_bytes + 3), True, prn),
            ("odd_substitute_length", tree.mount_point_buffer(sub, "", sub_length=5), True, sub[:2]),
            ("names_overlap", tree.mount_point_buffer(sub, prn, print_offset=0), True, sub[:len(prn)]),
            ("empty_print_at_start", tree.mount_point_buffer(sub, b"\0\0A\0"), True, None),
            ("no_terminators", tree.symlink_buffer("a", "b", terminators=False), False, "b"),
            ("no_terminators_folder", tree.symlink_buffer("..\\t", "..\\t", relative=True,
                                                           terminators=False), True, "..\\t"),
            ("symlink_print_past_end", tree.symlink_buffer("a", "b", print_offset=300), False, None),
            ("surrogate_pair", tree.mount_point_buffer(sub, "\U0001F600x"), True, "\U0001F600x"),
            ("lone_high_surrogate", tree.mount_point_buffer(sub, b"\x00\xd8A\x00"), True, "?A"),
            ("long_names", tree.mount_point_buffer("\\??\\C:\\" + "y" * 4000, "C:\\" + "z" * 4000),
             True, "C:\\" + "z" * 4000),
        ]

    def test_malformed_buffers_never_crash_and_hide_outside_names(self):
        vol = use(self, NtfsVolume(size_mb=64, cluster=4096))
        cases = self.cases()
        entries = [{"reparse_raw": name, "buffer": buf, "dir": is_dir} for name, buf, is_dir, _ in cases]
        # Python's getxattr cannot read back values over 128 bytes from ntfs-3g (its
        # retry with a 64 KiB buffer answers EIO), so the long one is not verified.
        short = [entry for entry in entries if len(entry["buffer"]) <= 128]
        tree.fill(vol.path, [entry for entry in entries if entry not in short])
        tree.fill(vol.path, short, volume=vol)
        out, err = self.walk(["-j", vol.path])
        listing, summary = split_output(out)
        self.assertEqual("", err)
        expected = []
        for name, buf, is_dir, target in cases:
            label = "VERBINDUNG" if buf[:4] == tree.mount_point_buffer("", "")[:4] else "SYMLINK"
            path = os.path.join(vol.path, name)
            expected.append("%s: %s -> %s" % (label, path, target) if target else "%s: %s" % (label, path))
        self.assert_listing(expected, listing)
        folders = sum(1 for case in cases if case[2])
        files = len(cases) - folders
        self.assertEqual(expected_summary(files, folders + 1, 0, files, folders, 0), summary)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsOwnSymlinkTest(ReparseRunMixin, unittest.TestCase):
    """Links that ntfs-3g makes itself (ln -s on the volume) are plain SYSTEM files on
    NTFS, whose data is "IntxLNK\\1" and the target in UTF-16: each counts as such a
    file, never as its target (its streams, its object id, a missing one)."""

    CLUSTER = 4096
    TAG = 8  # "IntxLNK\1"

    def test_counted_as_the_files_the_volume_holds(self):
        vol = use(self, NtfsVolume(size_mb=64, cluster=self.CLUSTER))
        root = os.path.join(vol.path, "r")
        tree.fill(vol.path, [
            {"file": "r/t.bin", "size": 5000},
            {"stream": "r/t.bin", "name": "ts", "size": 7},
            {"link": "r/sub/t2.bin", "to": "r/t.bin"},
        ])
        # Met before their targets: a followed link would take the target's place.
        targets = {"a_link": "t.bin", "b_dangling": "/nirgendwo", "c_dir": "sub"}
        for name, target in targets.items():
            os.symlink(target, os.path.join(root, name))
        for name in targets:
            path = os.path.join(root, name)
            self.assertTrue(os.path.islink(path))
            self.assertEqual(0, tree.read_attrib(path) & 0x400)  # no reparse point
        link_sizes = [self.TAG + 2 * len(target) for target in targets.values()]
        files = [os.path.join(root, rel) for rel in ("sub/t2.bin", "t.bin")]
        self.assertEqual([os.path.join(root, name) for name in targets] + files, walk_files(root))

        out, err = self.walk(["-a", "-l", "-j", "-x", root], env={"LANG": "C"})
        self.assertEqual("", err)
        self.assertEqual("STREAMS: %s\n         :ts:$DATA - %s\nHARDLINKS:\n%s\n  = %s\n" % (
            files[0], pair(7), files[0], files[1]) + summary_of(
                files=5, folders=2, gross=sum(link_sizes) + 2 * 5000, hard=(1, 5000), streams=(1, 1, 0, 7),
                total_files=5, total_folders=2, total=sum(link_sizes) + 5000 + 7,
                slack=slack_of(link_sizes + [5000, 7], self.CLUSTER)), after_banner(out))


# --------------------------------------------------------------------------- ext4


@volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
class Ext4ReparsePointTest(ReparseRunMixin, unittest.TestCase):
    """Symbolic links and mount points on ext4 (1024-byte clusters).

    Below the root "tree": files, links to a file, to a folder (relative and absolute),
    a dangling link, a tmpfs and a second ext4 volume mounted inside, each holding a
    file that must not be counted.
    """

    CLUSTER = 1024

    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, Ext4Volume(size_mb=32, block=cls.CLUSTER))
        cls.root = os.path.join(cls.vol.path, "tree")
        tree.fill(cls.root, [
            {"file": "a.txt", "size": 5000},
            {"file": "sub/b.txt", "size": 1500},
            {"file": "sub/c", "size": 0},
            {"symlink": "lf", "to": "a.txt"},
            {"symlink": "ld", "to": "sub"},
            {"symlink": "abs", "to": os.path.join(cls.root, "sub")},
            {"symlink": "dang", "to": "nowhere/x y"},
        ])
        os.symlink("tree", os.path.join(cls.vol.path, "rootlink"))
        cls.tmpfs = use(cls, TmpfsMount(os.path.join(cls.root, "m")))
        tree.fill(cls.tmpfs.path, [{"file": "inner.bin", "size": 3000}, {"file": "d/more", "size": 7}])
        # A second ext4 volume, bound into the tree.
        cls.other = use(cls, Ext4Volume(size_mb=16, block=4096))
        tree.fill(cls.other.path, [{"file": "other.bin", "size": 4000}])
        cls.bound = os.path.join(cls.root, "e")
        os.mkdir(cls.bound)
        subprocess.run(["mount", "--bind", cls.other.path, cls.bound], check=True)
        cls.addClassCleanup(volumes.unmount, cls.bound)

    def p(self, rel, root=None):
        return os.path.join(root or self.root, rel)

    def expected_lines(self, root):
        return [
            "SYMLINK: %s -> a.txt" % self.p("lf", root),
            "SYMLINK: %s -> sub" % self.p("ld", root),
            "SYMLINK: %s -> %s" % (self.p("abs", root), os.path.join(self.root, "sub")),
            "SYMLINK: %s -> nowhere/x y" % self.p("dang", root),
            "VERBINDUNG: %s -> %s" % (self.p("m", root), volumes.mount_source(self.tmpfs.path)),
            "VERBINDUNG: %s -> %s" % (self.p("e", root), volumes.mount_source(self.bound)),
        ]

    def summary(self):
        # Files: a.txt, b.txt, c and the links lf and dang; folders: tree, sub and the
        # reparse folders ld, abs, m, e.
        return expected_summary(5, 6, 6500, 2, 4, slack_of([5000, 1500, 0], self.CLUSTER))

    def test_premise_mounts_and_sources(self):
        self.assertEqual("tmpfs", volumes.mount_source(self.tmpfs.path))
        self.assertTrue(volumes.mount_source(self.bound).startswith("/dev/loop"))
        self.assertEqual(self.CLUSTER, os.statvfs(self.root).f_frsize)

    def test_listing_with_j(self):
        out, err = self.walk(["-j", self.root])
        listing, summary = split_output(out)
        self.assertEqual("", err)
        self.assert_listing(self.expected_lines(self.root), listing)
        self.assertEqual(self.summary(), summary)

    def test_without_j_nothing_is_listed(self):
        out, err = self.walk([self.root])
        self.assertEqual(([], self.summary()), split_output(out))
        self.assertEqual("", err)

    def test_links_and_mounts_are_not_entered(self):
        out, _ = self.walk(["-s:-1", self.root])
        listing, _ = split_output(out)
        self.assertEqual([">>> %s: %s" % (self.p("sub"), pair(1500)),
                          ">>> %s: %s" % (self.root, pair(6500))], listing)

    def test_root_given_as_a_link_is_walked_through(self):
        root = os.path.join(self.vol.path, "rootlink")
        out, err = self.walk(["-j", root])
        listing, summary = split_output(out)
        self.assertEqual("", err)
        # No line for rootlink itself, no stream of it, no extra reparse count.
        self.assert_listing(self.expected_lines(root), listing)
        self.assertEqual(self.summary(), summary)

    def test_two_roots_keep_their_cluster_sizes(self):
        # The bound volume as a root of its own is measured with its 4096-byte clusters,
        # while below "tree" it added nothing.
        out, _ = self.walk([self.root, self.bound])
        _, summary = split_output(out)
        slack = slack_of([5000, 1500, 0], self.CLUSTER) + clusters(4000, 4096)
        # The bound volume's root holds lost+found and other.bin.
        self.assertEqual(expected_summary(6, 8, 6500 + 4000, 2, 4, slack), summary)


# --------------------------------------------------------------------------- failures


def _can_drop_privileges():
    return os.geteuid() == 0 and (shutil.which("setpriv") or shutil.which("runuser"))


@unittest.skipUnless(_can_drop_privileges(), "needs root and setpriv or runuser")
class ReparseReadFailureTest(ReparseRunMixin, unittest.TestCase):
    """The links of a root-owned process in /proc can be listed and opened by anyone,
    but only its owner may read where they lead: for another user the reparse data
    cannot be read. That is reported (path and message), the entry stays counted."""

    def setUp(self):
        self.child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL)

        def stop(child=self.child):
            child.kill()
            child.wait()
        self.addCleanup(stop)
        self.root = "/proc/%d" % self.child.pid
        self.links = []
        self.files = 0
        self.folders = 1
        for entry in os.scandir(self.root):
            if entry.is_symlink():
                self.links.append(entry.path)
                self.files += 1
            elif entry.is_dir(follow_symlinks=False):
                self.folders += 1
            else:
                self.files += 1
        self.assertTrue(self.links)

    def expected_errors(self):
        message = os.strerror(errno.EACCES)
        return sorted("*** %s: %s" % (link, message) for link in self.links)

    def summary_blocks(self, out):
        summary = parse_summary(out)
        return summary["Brutto"][0], summary["Symlinks/Junctions"]

    def test_failure_reported_with_and_without_j(self):
        for args in (["-n"], ["-n", "-j"]):
            with self.subTest(args=args):
                out, err = self.walk(args + [self.root], user="nobody", env={"LC_ALL": "C"})
                self.assertEqual(self.expected_errors(), sorted(err.splitlines()))
                listing, _ = split_output(out)
                # Nothing could be read, so -j has nothing to list either.
                self.assertEqual([], listing)
                # The other user cannot tell where they lead, so they count as files.
                self.assertEqual(("%d Dateien, %d Ordner" % (self.files, self.folders),
                                  ["%d Dateien, 0 Ordner" % len(self.links)]),
                                 self.summary_blocks(out))

    def test_quiet_reports_nothing_and_counts_the_same(self):
        out, err = self.walk(["-n", "-q", "-j", self.root], user="nobody", env={"LC_ALL": "C"})
        self.assertEqual("", err)
        self.assertEqual(["%d Dateien, 0 Ordner" % len(self.links)], self.summary_blocks(out)[1])

    def test_owner_reads_them(self):
        # The same links for their owner: no failure, listed with their targets.
        out, err = self.walk(["-n", "-j", self.root])
        self.assertEqual("", err)
        listing, _ = split_output(out)
        self.assert_listing(["SYMLINK: %s -> %s" % (link, os.readlink(link)) for link in self.links],
                            listing)


if __name__ == "__main__":
    unittest.main()
