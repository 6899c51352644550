"""Figures beyond the signed ranges: byte totals of 2^63 and more (sparse files on a tmpfs)
and a link count beyond 2^31 (a FUSE file system that reports one).  Each figure is shown
from its unsigned value, the short form and the exact count alike."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import dirorun
from dirorun import run
from sizes import pair
from volumes import TmpfsMount, is_mounted, skip_unless_root_and, unmount, use

HERE = os.path.dirname(os.path.abspath(__file__))
LARGEST_FILE = 2 ** 63 - 1  # the largest size a file can have on Linux


@skip_unless_root_and()
class HugeTotalTest(unittest.TestCase):
    def test_totals_of_2_to_the_63_and_more_are_positive_in_both_halves_of_the_pair(self):
        # (sizes of sparse files, their total as the walk adds it)
        cases = [([LARGEST_FILE, 1], 2 ** 63),
                 ([LARGEST_FILE, LARGEST_FILE], 2 ** 64 - 2),
                 ([LARGEST_FILE, LARGEST_FILE, 1], 2 ** 64 - 1)]
        for file_sizes, total in cases:
            with self.subTest(total=total):
                root = tempfile.mkdtemp(prefix="dirometer-huge-")
                self.addCleanup(shutil.rmtree, root, True)
                use(self, TmpfsMount(root, size_mb=1))
                for i, size in enumerate(file_sizes):
                    with open(os.path.join(root, "f%d" % i), "wb") as f:
                        f.truncate(size)
                status, out, err = run(["-q", root])
                self.assertEqual((0, b""), (status, err))
                summary = dirorun.parse_summary(out)
                self.assertEqual(["%d Dateien, 1 Ordner" % len(file_sizes), pair(total)], summary["Brutto"])
                self.assertEqual("Gesamtgröße: " + pair(total), summary.line_with("Sparse Files", "Gesamt"))
                self.assertNotIn("-", dirorun.text(out).split(" \n", 1)[1])


def fuse_python():
    """An interpreter that has Debian's fusepy, or None."""
    for candidate in [sys.executable, "/usr/bin/python3"]:
        if candidate and os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import fusepy"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            return candidate
    return None


@skip_unless_root_and("/dev/fuse")
class LinkCountTest(unittest.TestCase):
    def mount_many_links(self, links):
        python = fuse_python()
        if python is None:
            self.skipTest("python3-fusepy is not installed")
        mount_point = tempfile.mkdtemp(prefix="dirometer-links-")
        self.addCleanup(os.rmdir, mount_point)
        server = subprocess.Popen([python, os.path.join(HERE, "links_fuse.py"), mount_point, str(links)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop():
            if is_mounted(mount_point):
                unmount(mount_point)
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            server.stderr.close()

        self.addCleanup(stop)
        # The file system is there once the mount is; a server that ended says why.
        for _ in range(600):
            if is_mounted(mount_point) or server.poll() is not None:
                break
            time.sleep(0.05)
        if not is_mounted(mount_point):
            self.fail("the FUSE server did not mount: %s" % server.stderr.read().decode(errors="replace"))
        return mount_point

    def test_a_count_beyond_2_to_the_31_lists_the_names_not_met_as_a_positive_number(self):
        links = 2 ** 32 - 1
        root = self.mount_many_links(links)
        path = os.path.join(root, "viele-links")
        self.assertEqual(links, os.lstat(path).st_nlink)
        status, out, err = run(["-la", root])
        self.assertEqual((0, b""), (status, err))
        summary = dirorun.parse_summary(out)
        self.assertEqual(["HARDLINKS:", path, "  + %d weitere Einträge" % (links - 1)], summary.before[-3:])
        self.assertEqual(["1 Dateien, 1 Ordner", pair(10)], summary["Brutto"])


if __name__ == "__main__":
    unittest.main()
