"""The walk on a kernel without the calls relative to a folder (listxattrat,
getxattrat, openat2: see older_kernel.py) gives the same report, byte for byte, as on
one with them: on NTFS with every special case, and on a Linux tree with links,
streams, odd names and folders that cannot be read, as root and as nobody."""

import os
import shutil
import subprocess
import unittest

import dirorun
import older_kernel
import special_trees
import volumes
from volumes import NtfsVolume, use

EVERY_LISTING = special_trees.EVERY_LISTING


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
        cls.root = special_trees.fill_ntfs(cls.vol)

    def test_every_listing_is_the_same(self):
        out = self.assertSameReport(EVERY_LISTING + [self.root])[1]
        for expected in special_trees.NTFS_MARKS:
            self.assertIn(expected, out)


@unittest.skipUnless(older_kernel.supported(), "the filter knows x86_64 only")
class LinuxOlderKernelTest(KernelPathsMixin, unittest.TestCase):
    def setUp(self):
        self.root = special_trees.make_linux(self, "dirometer-older-")

    def test_every_listing_is_the_same_as_root(self):
        out = self.assertSameReport(EVERY_LISTING + [self.root])[1]
        for expected in special_trees.LINUX_MARKS:
            self.assertIn(expected, out)

    @volumes.skip_unless_root_and()
    def test_unreadable_folders_are_reported_the_same_as_nobody(self):
        today, older = self.both_ways(EVERY_LISTING + [self.root], user="nobody")
        self.assertEqual(today, older)
        self.assertIn(os.fsencode(os.path.join(self.root, "closed")), today[2])
        self.assertIn(os.fsencode(os.path.join(self.root, "unsearchable")), today[2])

    def traced_calls(self, calls):
        """The lines that strace writes for calls (a comma list) of every thread of a
        walk of the tree under the filter."""
        trace = os.path.join(self.root, "..", os.path.basename(self.root) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.unlink(trace))
        # A leak check cannot stop the threads of a traced process: a sanitized build is
        # checked for everything else.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=" + calls, "-o", trace,
                        dirorun.binary(), "-q", self.root],
                       preexec_fn=older_kernel.deny_missing_calls, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=120, env=env)
        with open(trace, "rb") as f:
            return f.read().splitlines()

    @unittest.skipUnless(shutil.which("strace"), "strace is needed to see the calls")
    def test_the_older_way_reads_streams_by_path_without_proc(self):
        # The filter really sends the program the other way, and that way does not
        # resolve a /proc link per entry.
        calls = [line for line in self.traced_calls("listxattr,llistxattr") if b"listxattr(" in line]
        self.assertGreater(len(calls), 40)
        self.assertFalse([line for line in calls if b"/proc/self/fd" in line])

    @unittest.skipUnless(shutil.which("strace"), "strace is needed to see the calls")
    def test_openat2_is_given_up_after_its_first_failure_by_every_thread(self):
        # The walk and its helpers open sub-folders by the same call, which learns once
        # that the kernel lacks openat2; helpers run wherever the process may use more
        # than one processor.
        lines = self.traced_calls("openat2,openat")
        failed = [line for line in lines if b"openat2(" in line and b"ENOSYS" in line]
        self.assertLessEqual(len(failed), 1, b"\n".join(failed[:5]))
        # The folders were still opened, the older way.
        opened = [line for line in lines if b"openat(" in line and b"O_DIRECTORY" in line and b"sub" in line]
        self.assertGreaterEqual(len(opened), 30)

if __name__ == "__main__":
    unittest.main()
