"""A folder that is replaced between its listing and the walk's descent into it (by a
symbolic link to another tree, or covered by a new mount) is reported and not entered.

The program is held under gdb at its listing call for the folder, after the folder's
parent has listed it, while the tree changes.
"""

import os
import shutil
import tempfile
import unittest

import dirorun
import volumes


def listing_call_of_sub():
    """The call of the program's listing function at which it lists root/sub: the root
    is looked up, then listed, then sub is listed."""
    return {"function": "FindFirstFileW", "passes": 2}


class SwappedFolderTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dirometer-swap-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        with open(os.path.join(self.root, "keep.bin"), "wb") as f:
            f.write(b"k" * 3000)
        self.sub = os.path.join(self.root, "sub")
        os.mkdir(self.sub)
        with open(os.path.join(self.sub, "one"), "wb") as f:
            f.write(b"1")

    def walk_while(self, command):
        status, out, err, log = dirorun.run_interrupted([self.root], command=command, **listing_call_of_sub())
        self.assertEqual(0, status, log)
        return out, err, log

    def expect_reported_and_not_entered(self, out, err, log):
        self.assertIn(b"*** %s: %s\n" % (os.fsencode(self.sub), os.strerror(2).encode()), err, log)
        # Only keep.bin: neither what took sub's place nor sub's former file.
        self.assertEqual([3000], dirorun.parse_summary(out).bytes_of("Brutto"), out)

    def test_a_folder_swapped_for_a_link_is_not_followed(self):
        big = tempfile.mkdtemp(prefix="dirometer-swap-big-")
        self.addCleanup(shutil.rmtree, big)
        with open(os.path.join(big, "large.bin"), "wb") as f:
            f.write(b"L" * 2000000)
        out, err, log = self.walk_while(["sh", "-c", 'rm -r "$1" && ln -s "$2" "$1"', "swap", self.sub, big])
        self.assertTrue(os.path.islink(self.sub), log)
        self.expect_reported_and_not_entered(out, err, log)

    @volumes.skip_unless_root_and("mount")
    def test_a_folder_covered_by_a_new_mount_is_not_entered(self):
        self.addCleanup(volumes.unmount, self.sub)
        out, err, log = self.walk_while(
            ["sh", "-c", 'mount -t tmpfs -o size=4m tmpfs "$1" && head -c 500000 /dev/zero > "$1/inside"',
             "cover", self.sub])
        self.assertTrue(volumes.is_mounted(self.sub), log)
        self.expect_reported_and_not_entered(out, err, log)


if __name__ == "__main__":
    unittest.main()
