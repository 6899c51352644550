"""Entries that cannot be described are reported one by one, each by its own path, and
the rest of their folder is counted: many in a row, and the first name a listing gives (a FUSE file
system whose lookup of chosen names fails with EIO)."""

import os
import unittest

import dirorun
from expected import expected_summary
from failing_fs import CLUSTER, FailingFs, skip_unless_mountable
from sizes import clusters

EIO_MESSAGE = os.strerror(5).encode()


def tree_and_failures():
    """The tree, its failing paths, and the good files' sizes."""
    many = [("bad%02d" % i, 10) for i in range(20)] + [("good%d" % i, 100 * (i + 1)) for i in range(5)]
    # The failing name comes first in the listing, before "." and "..".
    first = [("broken", 7), (".", None), ("..", None), ("kept1", 1000), ("kept2", 2000)]
    tree = {"": [("top", 50), ("many", None), ("first", None)], "many": many, "first": first}
    failing = {"many/bad%02d" % i for i in range(20)} | {"first/broken"}
    good = [50] + [100 * (i + 1) for i in range(5)] + [1000, 2000]
    return tree, failing, good


@skip_unless_mountable()
class ListingFailuresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tree, failing, cls.good = tree_and_failures()
        cls.fs = FailingFs(tree, failing)
        cls.fs.start()
        cls.addClassCleanup(cls.fs.close)
        cls.root = os.fsencode(cls.fs.path)

    def expected(self):
        total = sum(self.good)
        slack = sum(clusters(size, CLUSTER) for size in self.good)
        return expected_summary(files=len(self.good), folders=3, gross=total, total_files=len(self.good),
                                total_folders=3, total=total, slack=slack).encode()

    def test_every_failing_entry_is_reported_and_every_other_counted(self):
        for args, reported in (([], True), (["-q"], False)):
            with self.subTest(args=args):
                status, out, err = dirorun.run(args + [self.fs.path], env={"LC_ALL": "C"})
                self.assertEqual(0, status)
                expected_errors = []
                if reported:
                    # One line per failing entry, with its own path.
                    expected_errors = sorted([b"*** %s/many/bad%02d: %s" % (self.root, i, EIO_MESSAGE)
                                              for i in range(20)] +
                                             [b"*** %s/first/broken: %s" % (self.root, EIO_MESSAGE)])
                self.assertEqual(expected_errors, sorted(err.split(b"\n")[:-1]))
                self.assertTrue(out.endswith(self.expected()), out[-400:])

    def test_abort_stops_at_the_first_failing_entry(self):
        status, out, err = dirorun.run(["-x", self.fs.path], env={"LC_ALL": "C"})
        self.assertEqual(0, status)
        lines = err.split(b"\n")[:-1]
        self.assertEqual(1, len(lines), err)
        self.assertRegex(lines[0], rb"^\*\*\* %s/(many/bad00|first/broken): %s$" % (self.root, EIO_MESSAGE))


if __name__ == "__main__":
    unittest.main()
