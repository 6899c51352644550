"""The walk on a kernel without the calls relative to a folder (listxattrat,
getxattrat, openat2: see older_kernel.py) gives the same report, byte for byte, as on
one with them: on NTFS with every special case, and on a Linux tree with links,
streams, odd names and folders that cannot be read, as root and as nobody."""

import os
import shutil
import subprocess
import tempfile
import unittest

import dirorun
import older_kernel
import tree
import volumes
from volumes import NtfsVolume, use

EVERY_LISTING = ["-s:3", "-j", "-l", "-la", "-c", "-p", "-a"]
JUNCTION_PRINT = "C:\\Data"
JUNCTION_SUB = "\\??\\C:\\Data"


class KernelPathsMixin:
    def both_ways(self, args, user=None):
        """(status, stdout, stderr) of the walk as it is and as on an older kernel."""
        today = dirorun.run(args, user=user)
        older = dirorun.run(args, user=user, preexec_fn=older_kernel.deny_missing_calls)
        return today, older

    def assertSameReport(self, args, user=None):
        today, older = self.both_ways(args, user)
        self.assertEqual(today, older, "%s as %s" % (args, user or "root"))
        self.assertEqual(0, today[0], today)
        return today


@unittest.skipUnless(older_kernel.supported(), "the filter knows x86_64 only")
@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsOlderKernelTest(KernelPathsMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(size_mb=64))
        top = cls.vol.path
        tree.fill(top, [
            {"file": "Disk/Data/in.txt", "size": 3000},
            {"symlink": ".NTFS-3G/C:", "to": "../Disk"},
            {"file": "T/plain.txt", "size": 5000},
            {"file": "T/sparse.bin", "size": 0, "sparse_size": 1 << 20},
            {"compressed_dir": "T/packed"},
            {"file": "T/packed/zeros.bin", "size": 200000, "zeros": True},
            {"file": "T/linked.txt", "size": 700},
            {"link": "T/sub/linked-again.txt", "to": "T/linked.txt"},
            {"stream": "T/plain.txt", "name": "small", "size": 10},
            {"stream": "T/plain.txt", "name": "large", "size": 60000},
            {"stream": "T/sub", "name": "on-folder", "size": 33},
            {"junction": "T/J", "print": JUNCTION_PRINT, "substitute": JUNCTION_SUB},
            {"ntfs_symlink": "T/L", "print": "..\\x", "substitute": "..\\x", "relative": True},
            {"attrib": "T/plain.txt", "set": 0x2},
        ], volume=cls.vol)
        os.symlink("plain.txt", os.path.join(top, "T", "made-by-ntfs-3g"))
        cls.root = os.path.join(top, "T")

    def test_every_listing_is_the_same(self):
        out = self.assertSameReport(EVERY_LISTING + [self.root])[1]
        # The tree's special cases are in the report (the comparison is not of two empty walks).
        for expected in (b"STREAMS: ", b"HARDLINKS:", b"SPARSE FILE: ", b"KOMPRIMIERT: ", b"VERBINDUNG: "):
            self.assertIn(expected, out)


@unittest.skipUnless(older_kernel.supported(), "the filter knows x86_64 only")
class LinuxOlderKernelTest(KernelPathsMixin, unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dirometer-older-")
        self.addCleanup(self.remove)
        os.chmod(self.root, 0o755)
        r = lambda *parts: os.path.join(self.root, *parts)
        os.makedirs(r("a", "b", "c"))
        for i in range(40):
            with open(r("a", "f%02d-änderung.txt" % i), "wb") as f:
                f.write(b"x" * (i * 37))
        with open(r("a", "b", "streams.txt"), "wb") as f:
            f.write(b"s" * 123)
        os.setxattr(r("a", "b", "streams.txt"), b"user.one", b"1" * 50)
        os.setxattr(r("a", "b", "streams.txt"), b"user.two:with colon", b"2" * 5)
        os.setxattr(r("a", "b"), b"user.folder", b"f" * 7)
        os.link(r("a", "f01-änderung.txt"), r("a", "b", "c", "hard"))
        os.symlink("../f02-änderung.txt", r("a", "b", "to-file"))
        os.symlink("c", r("a", "b", "to-folder"))
        os.symlink("nowhere", r("a", "b", "dangling"))
        with open(r("a", "sparse"), "wb") as f:
            f.truncate(1 << 22)
        os.mkfifo(r("a", "fifo"))
        with open(os.path.join(os.fsencode(self.root), b"a", b"bad-\xff-name:odd"), "wb") as f:
            f.write(b"b" * 9)
        os.mkdir(r("empty"))
        os.makedirs(r("closed", "inner"))
        os.chmod(r("closed"), 0o000)
        os.makedirs(r("unsearchable", "inner"))
        with open(r("unsearchable", "file"), "wb") as f:
            f.write(b"u")
        os.chmod(r("unsearchable"), 0o644)

    def remove(self):
        for folder in ("closed", "unsearchable"):
            path = os.path.join(self.root, folder)
            if os.path.exists(path):
                os.chmod(path, 0o755)
        shutil.rmtree(self.root, ignore_errors=True)

    def test_every_listing_is_the_same_as_root(self):
        out = self.assertSameReport(EVERY_LISTING + [self.root])[1]
        self.assertIn(b"STREAMS: ", out)
        self.assertIn(b"HARDLINKS:", out)

    @volumes.skip_unless_root_and()
    def test_unreadable_folders_are_reported_the_same_as_nobody(self):
        today, older = self.both_ways(EVERY_LISTING + [self.root], user="nobody")
        self.assertEqual(today, older)
        self.assertIn(os.fsencode(os.path.join(self.root, "closed")), today[2])
        self.assertIn(os.fsencode(os.path.join(self.root, "unsearchable")), today[2])

    @unittest.skipUnless(shutil.which("strace"), "strace is needed to see the calls")
    def test_the_older_way_reads_streams_by_path_without_proc(self):
        # The filter really sends the program the other way, and that way does not
        # resolve a /proc link per entry.
        trace = os.path.join(self.root, "..", os.path.basename(self.root) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.unlink(trace))
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=listxattr,llistxattr", "-o", trace,
                        dirorun.binary(), "-q", self.root],
                       preexec_fn=older_kernel.deny_missing_calls, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=120)
        with open(trace, "rb") as f:
            calls = [line for line in f.read().splitlines() if b"listxattr(" in line]
        self.assertGreater(len(calls), 40)
        self.assertFalse([line for line in calls if b"/proc/self/fd" in line])


if __name__ == "__main__":
    unittest.main()
