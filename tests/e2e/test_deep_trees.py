"""A tree as deep as the path capacity allows is walked to the bottom, in memory that
grows linearly with its depth and with far fewer descriptors than it has levels.

The chains are made and removed with descriptors (mkdirat, unlinkat): their paths are
far beyond PATH_MAX.  The program's peak memory is its maximum resident set, taken by
a small wrapper (dirorun.run_measured) from the kernel's accounting of its child.
"""

import os
import shutil
import tempfile
import unittest

import dirorun
from dirorun import run_measured, sanitized
from expected import expected_summary
from sizes import clusters, pair


def make_chain(root, depth, name, bottom_file_size):
    """depth nested folders called name below root, a file "bottom" of the given size
    in the deepest one."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        file_fd = os.open("bottom", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(file_fd, b"b" * bottom_file_size)
        os.close(file_fd)
    finally:
        os.close(fd)


def remove_chain(root, name):
    """Removes a chain made by make_chain from the bottom up, one descriptor at a time."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    depth = 0
    try:
        while True:
            try:
                inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except FileNotFoundError:
                break
            os.close(fd)
            fd = inner
            depth += 1
        for entry in os.listdir(fd):
            os.unlink(entry, dir_fd=fd)
        while depth > 0:
            outer = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = outer
            os.rmdir(name, dir_fd=fd)
            depth -= 1
    finally:
        os.close(fd)
    shutil.rmtree(root)


class DeepChainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sanitized = sanitized()
        # Far more levels than descriptors in both cases.
        cls.DEPTH = 20000 if cls.sanitized else 100000
        cls.root = tempfile.mkdtemp(prefix="dirometer-deep-")
        try:
            make_chain(cls.root, cls.DEPTH, "a", 1234)
        except BaseException:
            remove_chain(cls.root, "a")
            raise
        cls.addClassCleanup(remove_chain, cls.root, "a")
        cls.cluster = os.statvfs(cls.root).f_frsize

    def expected(self):
        return expected_summary(files=1, folders=self.DEPTH + 1, gross=1234, total_files=1,
                                total_folders=self.DEPTH + 1, total=1234,
                                slack=clusters(1234, self.cluster)).encode()

    def test_every_level_is_walked_in_linear_memory(self):
        status, out, err, peak = run_measured([self.root])
        self.assertEqual((0, b""), (status, err))
        self.assertTrue(out.endswith(self.expected()), out[-400:])
        # A few hundred bytes per level; a walk that keeps a listing buffer or a path per
        # level needs gigabytes here.
        if not self.sanitized:
            self.assertLess(peak, 16 * 1024 * 1024 + 1500 * self.DEPTH)

    def test_descriptors_far_fewer_than_levels_suffice(self):
        status, out, err, _ = run_measured(["-s:2", self.root], files=64)
        self.assertEqual((0, b""), (status, err))
        self.assertTrue(out.endswith(self.expected()), out[-400:])
        self.assertIn(b"\n>>> %s/a: %s\n" % (os.fsencode(self.root), pair(1234).encode()), out)


class ParkedListingsTest(unittest.TestCase):
    """Outer listings that are parked while deeper ones are open go on where they were."""

    def test_each_level_lists_every_name_once(self):
        root = tempfile.mkdtemp(prefix="dirometer-deep-")
        self.addCleanup(shutil.rmtree, root)
        # Deeper than the listings that keep their descriptors (64), so outer ones are parked.
        depth, per_level = 100, 300
        folder = root
        for level in range(depth):
            # The sub-folder's name sorts into the middle; the listing order of the file
            # system decides where it comes, so files come before and after it.
            for index in range(per_level):
                with open(os.path.join(folder, "f%03d-%03d" % (level, index)), "wb") as f:
                    f.write(b"x" * (level + 1))
            folder = os.path.join(folder, "s%03d" % level)
            os.mkdir(folder)
        size = per_level * sum(level + 1 for level in range(depth))
        slack = per_level * sum(clusters(level + 1, os.statvfs(root).f_frsize) for level in range(depth))
        for files in (0, 32):
            with self.subTest(descriptors=files or "default"):
                status, out, err, _ = run_measured(["-s:2", root], files=files)
                self.assertEqual((0, b""), (status, err))
                summary = expected_summary(files=depth * per_level, folders=depth + 1, gross=size,
                                           total_files=depth * per_level, total_folders=depth + 1,
                                           total=size, slack=slack).encode()
                self.assertTrue(out.endswith(summary), out[-400:])
                below_first = size - per_level
                self.assertIn(b"\n>>> %s/s000: %s\n" % (os.fsencode(root), pair(below_first).encode()), out)


if __name__ == "__main__":
    unittest.main()
