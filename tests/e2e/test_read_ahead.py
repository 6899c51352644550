"""The walk with its read-ahead helpers reports what the walk without them reports,
byte for byte (stdout, stderr, status): the program run on one processor has no
helpers. On NTFS with every special case, on a Linux tree as root and as nobody, under
-x, and on a tree that changes while it is walked, where nothing may be counted twice
nor a failure reported twice, and no walk may hang."""

import os
import random
import re
import resource
import shutil
import tempfile
import threading
import time
import unittest

import dirorun
import failing_fs
import special_trees
import volumes
from volumes import NtfsVolume, use

EVERY_LISTING = special_trees.EVERY_LISTING


def make_grid(test, side, files, sparse=False):
    """A new tree of side x side folders a*/b*, each with files of 1.. bytes and, when
    sparse, a sub-folder c holding a sparse file of 1 GiB; the test removes it."""
    root = tempfile.mkdtemp(prefix="dirometer-ahead-grid-")
    test.addCleanup(shutil.rmtree, root)
    for a in range(side):
        for b in range(side):
            folder = os.path.join(root, "a%d" % a, "b%d" % b)
            os.makedirs(os.path.join(folder, "c") if sparse else folder)
            for i in range(files):
                with open(os.path.join(folder, "f%d" % i), "wb") as f:
                    f.write(b"y" * (i + 1))
            if sparse:
                with open(os.path.join(folder, "c", "sparse"), "wb") as f:
                    f.truncate(1 << 30)
    return root


class ReadAheadMixin:
    def both_ways(self, args, user=None):
        """(status, stdout, stderr) with the helpers and without them."""
        helped = dirorun.run(args, user=user)
        alone = dirorun.run(args, user=user, preexec_fn=dirorun.one_processor)
        return helped, alone

    def assert_subtotals_and_summary_agree(self, root):
        """Walks root under -s:2 and -q both ways, each without a failure; the helped run
        of -q."""
        for args in (["-s:2", root], ["-q", root]):
            with self.subTest(args=args):
                helped, alone = self.both_ways(args)
                self.assertEqual(alone, helped)
                self.assertEqual((0, b""), (helped[0], helped[2]))
        return helped


@unittest.skipUnless(dirorun.several_processors(), "the helpers need a second processor")
@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsReadAheadTest(ReadAheadMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(size_mb=64))
        cls.root = special_trees.fill_ntfs(cls.vol)

    def test_every_listing_is_the_same(self):
        helped, alone = self.both_ways(EVERY_LISTING + [self.root])
        self.assertEqual(alone, helped)
        self.assertEqual(0, helped[0], helped)
        for expected in special_trees.NTFS_MARKS:
            self.assertIn(expected, helped[1])


@unittest.skipUnless(dirorun.several_processors(), "the helpers need a second processor")
class LinuxReadAheadTest(ReadAheadMixin, unittest.TestCase):
    def setUp(self):
        self.root = special_trees.make_linux(self, "dirometer-ahead-")

    def test_every_listing_is_the_same_as_root(self):
        helped, alone = self.both_ways(EVERY_LISTING + [self.root])
        self.assertEqual(alone, helped)
        self.assertEqual(0, helped[0], helped)
        for expected in special_trees.LINUX_MARKS:
            self.assertIn(expected, helped[1])

    @volumes.skip_unless_root_and()
    def test_unreadable_folders_are_reported_the_same_as_nobody(self):
        helped, alone = self.both_ways(EVERY_LISTING + [self.root], user="nobody")
        self.assertEqual(alone, helped)
        for folder in ("closed", "unsearchable"):
            self.assertIn(os.fsencode(os.path.join(self.root, folder)), helped[2])

    @volumes.skip_unless_root_and()
    def test_the_walk_stops_at_the_same_place_under_x(self):
        helped, alone = self.both_ways(["-x"] + EVERY_LISTING + [self.root], user="nobody")
        self.assertEqual(alone, helped)
        self.assertEqual(1, len(helped[2].splitlines()), helped[2])


    def test_a_deep_tree_whose_outer_listings_are_laid_aside_counts_every_file(self):
        # 150 levels, each with its sub-folder among six files: the outer listings are
        # laid aside (their buffers dropped) while the walk is deep below, and the files
        # listed after the sub-folder must be read again from the folder, also where a
        # helper had read the whole small folder at once.
        root = tempfile.mkdtemp(prefix="dirometer-ahead-deep-")
        self.addCleanup(shutil.rmtree, root)
        folder = root
        for level in range(150):
            for i in range(6):
                with open(os.path.join(folder, "datei-%d" % i), "wb") as f:
                    f.write(b"x")
            # A name that the folder lists before some of its files.
            for k in range(1000):
                sub = os.path.join(folder, "ebene-%d" % k)
                os.mkdir(sub)
                if os.listdir(folder)[-1] != os.path.basename(sub):
                    break
                os.rmdir(sub)
            self.assertNotEqual(os.path.basename(sub), os.listdir(folder)[-1])
            folder = sub
        helped, alone = self.both_ways(["-s:2", root])
        self.assertEqual(alone, helped)
        self.assertEqual(0, helped[0], helped)
        self.assertIn(b"\t900 Dateien, 151 Ordner\n", helped[1])

    def test_deep_chains_below_a_folder_of_many_buffers_count_every_entry_once(self):
        # Chains deeper than the listings the walk holds, among 3,000 files of the top
        # folder (several listing buffers): the top listing is laid aside with what the
        # helpers made for the rest of its buffer, and goes on after that buffer when the
        # walk is back, neither reading a record twice nor passing one over.
        root = tempfile.mkdtemp(prefix="dirometer-ahead-chains-")
        self.addCleanup(shutil.rmtree, root)
        for i in range(3000):
            with open(os.path.join(root, "datei-%04d" % i), "wb") as f:
                f.write(b"x")
        for chain in range(5):
            folder = root
            for level in range(70):
                folder = os.path.join(folder, "kette-%d-%d" % (chain, level))
                os.mkdir(folder)
                with open(os.path.join(folder, "blatt"), "wb") as f:
                    f.write(b"yy")
        helped = self.assert_subtotals_and_summary_agree(root)
        self.assertIn(b"\t3350 Dateien, 351 Ordner\n", helped[1])

    def test_large_folders_read_buffers_ahead_count_every_entry_once(self):
        # Folders of many listing buffers, whose next buffers helpers read ahead one after
        # the other, the walk's own and those it will reach; below one of them a chain
        # deeper than the listings the walk holds, so that its listing is laid aside
        # while reads of it are still queued, and goes on from its own descriptor.
        root = tempfile.mkdtemp(prefix="dirometer-ahead-buffers-")
        self.addCleanup(shutil.rmtree, root)
        name = "eintrag-mit-einem-recht-langen-namen-%05d"
        for top in range(6):
            folder = os.path.join(root, "gross-%d" % top)
            os.mkdir(folder)
            for i in range(3000):
                with open(os.path.join(folder, name % i), "wb"):
                    pass
        deep = os.path.join(root, "gross-2")
        for level in range(140):
            deep = os.path.join(deep, "tief-%03d" % level)
            os.mkdir(deep)
        with open(os.path.join(deep, "blatt"), "wb") as f:
            f.write(b"z" * 7)
        helped = self.assert_subtotals_and_summary_agree(root)
        self.assertIn(b"\t18001 Dateien, 147 Ordner\n", helped[1])

    def test_few_descriptors_lose_nothing(self):
        # With a low limit of open descriptors the helpers hold only what the walk can
        # spare: every folder is listed and every sparse file's size on disk is asked,
        # as without helpers, also under -q (where a lost folder would go unnoticed).
        root = make_grid(self, 12, 8, sparse=True)
        for files in (16, 32, 64, 128):
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
            for args in (["-s:1", root], ["-q", root]):
                with self.subTest(files=files, args=args):
                    helped = dirorun.run(args, preexec_fn=limit)
                    alone = dirorun.run(args, preexec_fn=lambda: (limit(), dirorun.one_processor()))
                    self.assertEqual(alone, helped)
                    self.assertEqual((0, b""), (helped[0], helped[2]))
                    self.assertIn(b"\t1296 Dateien, 301 Ordner\n", helped[1])
        # The walk's own opens of files (the size on disk of each sparse one) met the
        # limit while helpers held folders: under -q the file then counted at its full
        # size, in one walk of six. Repeated, as it takes a helper's open at that moment.
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (12, 12))
        alone = dirorun.run(["-q", "-p", root], preexec_fn=lambda: (limit(), dirorun.one_processor()))
        self.assertEqual(144, alone[1].count(b"SPARSE FILE: "), alone)
        for walk in range(40):
            with self.subTest(walk=walk):
                self.assertEqual(alone, dirorun.run(["-q", "-p", root], preexec_fn=limit))

    @unittest.skipIf(dirorun.sanitized(), "a sanitizer's shadow memory takes the address space")
    def test_a_limit_of_the_address_space_is_met_as_without_helpers(self):
        # The walk needs some MiB; helpers with arenas of their own reserved 64 MiB each,
        # and a limit between 140 and 340 MiB ended the run for lack of memory.
        root = make_grid(self, 30, 5)
        for mib in range(140, 341, 20):
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (mib << 20, mib << 20))
            with self.subTest(mib=mib):
                helped = dirorun.run(["-q", root], preexec_fn=limit)
                alone = dirorun.run(["-q", root], preexec_fn=lambda: (limit(), dirorun.one_processor()))
                self.assertEqual((0, b""), (alone[0], alone[2]))
                self.assertEqual(alone, helped)


@unittest.skipUnless(dirorun.several_processors(), "the helpers need a second processor")
@failing_fs.skip_unless_mountable()
class FuseReadAheadTest(ReadAheadMixin, unittest.TestCase):
    FOLDERS = ["d%02d" % i for i in range(20)]

    def slow_folders(self):
        """A file system of 20 folders of two files each, whose listings take 50 ms."""
        tree = {"": [(name, None) for name in self.FOLDERS]}
        for name in self.FOLDERS:
            tree[name] = [("a", 10), ("b", 20)]
        return use(self, failing_fs.FailingFs(tree, slow={name: 0.05 for name in self.FOLDERS}))

    def assert_listed_once(self, fs, helped, alone):
        self.assertEqual(alone, helped)
        self.assertIn(b"\t40 Dateien, 21 Ordner\n", helped[1])
        # Two walks: each folder listed once in each, what a helper read ahead taken.
        self.assertEqual(dict({"": 2}, **{name: 2 for name in self.FOLDERS}), fs.listings())

    def test_folders_whose_dot_has_no_inode_are_listed_once(self):
        # libfuse's high-level interface gives every listed record, "." too, an inode of
        # 4294967295: a folder a helper has listed is still the listed one, and is taken.
        fs = self.slow_folders()
        helped, alone = self.both_ways([fs.path])
        self.assert_listed_once(fs, helped, alone)

    @unittest.skipUnless(os.access("/proc/sys/vm/drop_caches", os.W_OK), "the kernel's caches cannot be dropped")
    def test_folders_whose_inode_changes_when_forgotten_are_listed(self):
        # The same file system numbers a node anew once the kernel forgets it: with the
        # dentries dropped between a folder's statx and its open, the folder opened has
        # another inode than the one listed, and is still that folder.
        fs = self.slow_folders()
        alone = dirorun.run([fs.path], preexec_fn=dirorun.one_processor)
        walking = threading.Event()

        def forget_dentries():
            while walking.is_set():
                with open("/proc/sys/vm/drop_caches", "w", encoding="ascii") as control:
                    control.write("2\n")
                time.sleep(0.01)

        walking.set()
        dropper = threading.Thread(target=forget_dentries)
        dropper.start()
        try:
            helped = dirorun.run([fs.path])
        finally:
            walking.clear()
            dropper.join()
        self.assert_listed_once(fs, helped, alone)

    @unittest.skipIf(dirorun.sanitized(), "under AddressSanitizer a thread's usage tells no waits")
    def test_helpers_that_wait_for_the_disk_are_joined_by_more(self):
        # Every lookup takes 2 ms, as a cold disk's reads do: the helpers wait rather than
        # work, and more of them than the processors allow are started, so that more reads
        # are in flight; the report stays the same.
        folders = ["d%02d" % i for i in range(20)]
        tree = {"": [(name, None) for name in folders]}
        for name in folders:
            tree[name] = [("f%02d" % i, i + 1) for i in range(30)]
        fs = use(self, failing_fs.FailingFs(tree, lookup_lag=0.002))
        helped = dirorun.run(["-s:1", fs.path])
        # Those of the walk's threads (not this test's, which saw the volume mounted).
        callers = fs.callers() - {os.getpid()}
        alone = dirorun.run(["-s:1", fs.path], preexec_fn=dirorun.one_processor)
        self.assertEqual(alone, helped)
        self.assertIn(b"\t600 Dateien, 21 Ordner\n", helped[1])
        # The walk and as many helpers as the processors allow (at most eight), and more.
        wanted = min(len(os.sched_getaffinity(0)) - 1, 8)
        self.assertGreater(len(callers), wanted + 1)

    def test_a_walk_that_would_wait_for_its_one_helper_shares_the_lookups(self):
        # On two processors one helper looks the entries up from the front of the
        # folder, 20 ms each; rather than wait for it entry by entry, the walk looks up
        # those at the far end itself, so that the two meet in the middle.
        files = ["f%02d" % i for i in range(40)]
        tree = {"": [("d", None)], "d": [(name, 1) for name in files]}
        fs = use(self, failing_fs.FailingFs(tree, lookup_lag=0.02))
        helped = dirorun.run(["-s:1", fs.path], preexec_fn=dirorun.two_processors)
        lookups = fs.lookups()
        alone = dirorun.run(["-s:1", fs.path], preexec_fn=dirorun.one_processor)
        self.assertEqual(alone, helped)
        self.assertIn(b"\t40 Dateien, 2 Ordner\n", helped[1])
        # The walk's thread is the first of the program's to look anything up.
        walk = next(caller for caller, _ in lookups if caller != os.getpid())
        by_walk = {path for caller, path in lookups if caller == walk and path.startswith("d/")}
        by_helpers = {path for caller, path in lookups if caller != walk and path.startswith("d/")}
        self.assertGreaterEqual(len(by_walk), 10, sorted(by_walk))
        self.assertGreaterEqual(len(by_helpers), 10, sorted(by_helpers))
        # The walk's share lies at the far end.
        self.assertIn("d/f39", by_walk)

    def test_folders_the_walk_never_lists_are_not_read_ahead(self):
        # A sub-folder whose listing never answers: under -n the walk does not list it,
        # under -x it stops at the failing entry before it; so the run ends, as without
        # helpers, and nothing waits in the hung folder.
        tree = {"": [("bad", 1), ("haengt", None), ("a", 10), ("ok", None)], "haengt": [("x", 1)],
                "ok": [("y", 2)]}
        for args in (["-n"], ["-x"]):
            with self.subTest(args=args):
                fs = failing_fs.FailingFs(tree, failing={"bad"}, hanging_listings={"haengt"})
                fs.start()
                self.addCleanup(fs.close)
                # A walk that still waits after 20 s is freed by the end of the file system.
                watchdog = threading.Timer(20, fs.close)
                watchdog.start()
                try:
                    helped = dirorun.run(args + [fs.path])
                finally:
                    watchdog.cancel()
                self.assertTrue(fs._started, "the walk waited for the hung folder")
                self.assertNotIn("haengt", fs.listings())
                alone = dirorun.run(args + [fs.path], preexec_fn=dirorun.one_processor)
                self.assertEqual(alone, helped)
                fs.close()


def processor_quota_folder():
    """(folder for a new cgroup with a processor quota, its version) where this machine
    has the cpu controller, or (None, None): cgroup v2 where it holds it, else v1."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split(" - ") for line in f]
    for left, right in mounts:
        kind, _, options = right.split()[:3]
        point = left.split()[4]
        if kind == "cgroup2" and os.path.exists(os.path.join(point, "cgroup.controllers")):
            with open(os.path.join(point, "cgroup.controllers")) as f:
                if "cpu" in f.read().split():
                    return point, 2
    for left, right in mounts:
        kind, _, options = right.split()[:3]
        if kind == "cgroup" and "cpu" in options.split(","):
            return left.split()[4], 1
    return None, None


@unittest.skipIf(dirorun.sanitized(), "a sanitizer starts a thread of its own")
@unittest.skipUnless(len(os.sched_getaffinity(0)) > 3, "needs more processors than the quotas grant")
@unittest.skipUnless(shutil.which("strace"), "strace is needed to see the threads")
@volumes.skip_unless_root_and()
class ProcessorQuotaTest(unittest.TestCase):
    def setUp(self):
        base, self.version = processor_quota_folder()
        if base is None:
            self.skipTest("no cgroup with the cpu controller")
        self.group = os.path.join(base, "dirometer-%d" % os.getpid())
        os.mkdir(self.group)
        self.addCleanup(os.rmdir, self.group)
        self.root = special_trees.make_linux(self, "dirometer-quota-")

    def set_quota(self, quota, period=100000):
        """quota microseconds per period; -1 (v1) or 0 (v2): none."""
        if self.version == 2:
            with open(os.path.join(self.group, "cpu.max"), "w") as f:
                f.write("%s %d" % (quota or "max", period))
        else:
            with open(os.path.join(self.group, "cpu.cfs_period_us"), "w") as f:
                f.write(str(period))
            with open(os.path.join(self.group, "cpu.cfs_quota_us"), "w") as f:
                f.write(str(quota))

    def enter(self):
        with open(os.path.join(self.group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def helpers_started(self):
        """(threads the program started in the cgroup, its status, output and errors)."""
        trace = self.root + ".trace"
        self.addCleanup(lambda: os.path.exists(trace) and os.unlink(trace))
        status, out, err = dirorun.run(["-f", "-qq", "-e", "trace=clone,clone3", "-o", trace,
                                        dirorun.binary()] + EVERY_LISTING + [self.root],
                                       program=shutil.which("strace"), preexec_fn=self.enter)
        with open(trace) as f:
            return len([line for line in f if "CLONE_THREAD" in line]), (status, out, err)

    def test_helpers_fit_the_processor_quota(self):
        # Without a quota as many as the build makes (none without read-ahead); half a
        # processor, one, and two and a half: no helper, none, one.
        self.set_quota(-1 if self.version == 1 else 0)
        unbounded, _ = self.helpers_started()
        alone = dirorun.run(EVERY_LISTING + [self.root], preexec_fn=dirorun.one_processor)
        for quota, helpers in ((50000, 0), (100000, 0), (250000, 1)):
            with self.subTest(quota=quota):
                self.set_quota(quota)
                started, run = self.helpers_started()
                self.assertEqual(min(helpers, unbounded), started)
                self.assertEqual(alone, run)


@unittest.skipUnless(dirorun.several_processors(), "the helpers need a second processor")
class ChangingTreeTest(unittest.TestCase):
    """A part of the tree that never changes, and a part that is changed all the time
    (files and folders made, renamed, removed) while the tree is walked 200 times."""

    STABLE_FOLDERS = 20
    STABLE_FILES = 15
    RUNS = 200

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dirometer-changing-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        for folder in range(self.STABLE_FOLDERS):
            path = os.path.join(self.root, "stable", "s%02d" % folder)
            os.makedirs(path)
            for index in range(self.STABLE_FILES):
                with open(os.path.join(path, "f%02d" % index), "wb") as f:
                    f.write(b"s" * 100)
        self.churn = os.path.join(self.root, "churn")
        os.mkdir(self.churn)
        self.stop = threading.Event()

    def change_all_the_time(self):
        rng = random.Random(7)
        made = 0
        while not self.stop.is_set():
            folder = os.path.join(self.churn, "d%d" % rng.randrange(8))
            try:
                action = rng.randrange(5)
                if action == 0:
                    os.makedirs(folder, exist_ok=True)
                    for index in range(rng.randrange(1, 40)):
                        with open(os.path.join(folder, "n%d-%d" % (made, index)), "wb") as f:
                            f.write(b"c" * 10)
                    made += 1
                elif action == 1:
                    shutil.rmtree(folder, ignore_errors=True)
                elif action == 2:
                    os.rename(folder, folder + "-moved")
                    os.rename(folder + "-moved", folder)
                elif action == 3:
                    for name in os.listdir(folder)[:10]:
                        os.unlink(os.path.join(folder, name))
                else:
                    if os.path.isdir(folder) and not os.path.islink(folder):
                        shutil.rmtree(folder, ignore_errors=True)
                    os.symlink(self.root, folder)
                    os.unlink(folder)
            except OSError:
                pass

    def test_two_hundred_walks_end_and_count_the_stable_part_once(self):
        changer = threading.Thread(target=self.change_all_the_time)
        changer.start()
        try:
            for run in range(self.RUNS):
                status, out, err = dirorun.run(["-s:-1", self.root], timeout=60)
                self.assertIn(status, (0,), (run, out, err))
                subtotal = re.search(rb">>> %s: .*\(([0-9.]+) Bytes\)" % re.escape(os.fsencode(
                    os.path.join(self.root, "stable"))), out)
                self.assertIsNotNone(subtotal, out)
                self.assertEqual(self.STABLE_FOLDERS * self.STABLE_FILES * 100,
                                 dirorun.dotted_to_int(subtotal.group(1).decode()), (run, out))
                # Each failure is reported once: a path at most once on standard error.
                lines = err.splitlines()
                self.assertEqual(len(lines), len(set(lines)), (run, err))
                for line in lines:
                    self.assertTrue(line.startswith(b"*** " + os.fsencode(self.churn)), (run, err))
        finally:
            self.stop.set()
            changer.join()


if __name__ == "__main__":
    unittest.main()
