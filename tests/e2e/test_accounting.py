"""Counting files and folders, subtotals, cluster slack and the summary on real trees and volumes."""

import os
import shutil
import subprocess
import tempfile
import unittest

import volumes
from dirorun import parse_summary, run, text
from sizes import clusters, pair
from tree import fill


def walk(args, **kwargs):
    status, out, err = run(args, **kwargs)
    if status != 0 or err:
        raise AssertionError("status %d, stderr:\n%s" % (status, text(err)))
    return parse_summary(out)


def subtotal_lines(summary):
    return [line for line in summary.before if line.startswith(">>> ")]


def cluster_size(path):
    return os.statvfs(path).f_frsize


class WorkDiskTree(unittest.TestCase):
    """R holds h (1), A (a: 10, X/f: 100) and B (g: 1000)."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dirometer-acc-")
        self.addCleanup(shutil.rmtree, self.root, True)
        fill(self.root, [
            {"file": "h", "size": 1},
            {"file": "A/a", "size": 10},
            {"file": "A/X/f", "size": 100},
            {"file": "B/g", "size": 1000},
        ])
        self.sizes = [1, 10, 100, 1000]

    def p(self, rel=""):
        return os.path.join(self.root, rel) if rel else self.root

    def test_empty_root_prints_gross_and_total_only(self):
        empty = self.p("A/X")
        os.unlink(os.path.join(empty, "f"))
        status, out, err = run([empty])
        self.assertEqual((0, b""), (status, err))
        out = text(out)
        self.assertTrue(out.endswith(
            "\n\n \nBrutto:\n\t0 Dateien, 1 Ordner\n\t0 Bytes (0 Bytes)\n"
            "Total:\n\t0 Dateien, 1 Ordner\n\t0 Bytes (0 Bytes)\n\n"), out)

    def test_full_summary_of_a_small_tree(self):
        summary = walk([self.root])
        self.assertEqual(["Brutto", "Total"], summary.order)
        self.assertEqual(["4 Dateien, 4 Ordner", pair(1111)], summary["Brutto"])
        cs = cluster_size(self.root)
        slack = sum(clusters(s, cs) for s in self.sizes)
        self.assertEqual(["4 Dateien, 4 Ordner", pair(1111), "Inklusive Cluster-Verschnitt: " + pair(slack)],
                         summary["Total"])
        self.assertEqual([], subtotal_lines(summary))

    def test_subtotal_depths(self):
        lines = subtotal_lines(walk(["-s:1", self.root]))
        self.assertEqual([">>> %s: %s" % (self.root, pair(1111))], lines)

        lines = subtotal_lines(walk(["-s:2", self.root]))
        self.assertEqual(sorted([">>> %s: %s" % (self.p("A"), pair(110)), ">>> %s: %s" % (self.p("B"), pair(1000)),
                                 ">>> %s: %s" % (self.root, pair(1111))]), sorted(lines))
        self.assertEqual(">>> %s: %s" % (self.root, pair(1111)), lines[-1])

        for depth in ["-s:-1", "-s:3"]:
            lines = subtotal_lines(walk([depth, self.root]))
            x = lines.index(">>> %s: %s" % (self.p("A/X"), pair(100)))
            a = lines.index(">>> %s: %s" % (self.p("A"), pair(110)))
            b = lines.index(">>> %s: %s" % (self.p("B"), pair(1000)))
            self.assertLess(x, a)
            self.assertEqual(4, len(lines))
            self.assertEqual(3, lines.index(">>> %s: %s" % (self.root, pair(1111))))
            self.assertLess(b, 3)

    def test_no_recursion_enters_sub_folders_with_value_zero(self):
        summary = walk(["-n", "-s:2", self.root])
        self.assertEqual(sorted([">>> %s: %s" % (self.p("A"), pair(0)), ">>> %s: %s" % (self.p("B"), pair(0)),
                                 ">>> %s: %s" % (self.root, pair(1))]), sorted(subtotal_lines(summary)))
        self.assertEqual(["1 Dateien, 3 Ordner", pair(1)], summary["Brutto"])

    def test_two_roots_and_the_same_root_twice(self):
        summary = walk(["-s:1", self.p("A"), self.p("B")])
        self.assertEqual([">>> %s: %s" % (self.p("A"), pair(110)), ">>> %s: %s" % (self.p("B"), pair(1000))],
                         subtotal_lines(summary))
        self.assertEqual(["3 Dateien, 3 Ordner", pair(1110)], summary["Brutto"])

        summary = walk([self.root, self.root])
        self.assertEqual(["8 Dateien, 8 Ordner", pair(2222)], summary["Brutto"])
        cs = cluster_size(self.root)
        self.assertEqual("Inklusive Cluster-Verschnitt: " + pair(2 * sum(clusters(s, cs) for s in self.sizes)),
                         summary["Total"][2])

    def test_symbolic_links_are_counted_not_followed(self):
        fill(self.root, [
            {"symlink": "to-file", "to": "h"},
            {"symlink": "to-folder", "to": "B"},
            {"symlink": "dangling", "to": "nowhere"},
        ])
        summary = walk([self.root])
        # Three more entries, one of them a folder that is not entered: no sizes, no clusters.
        self.assertEqual(["6 Dateien, 5 Ordner", pair(1111)], summary["Brutto"])
        self.assertEqual(["2 Dateien, 1 Ordner"], summary["Symlinks/Junctions"])
        cs = cluster_size(self.root)
        self.assertEqual(["4 Dateien, 4 Ordner", pair(1111),
                          "Inklusive Cluster-Verschnitt: " + pair(sum(clusters(s, cs) for s in self.sizes))],
                         summary["Total"])

    @volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
    def test_mount_point_below_a_root_is_not_entered(self):
        mount = volumes.use(self, volumes.TmpfsMount(self.p("mnt")))
        with open(os.path.join(mount.path, "inside"), "wb") as f:
            f.write(b"i" * 5000)
        summary = walk(["-s:-1", self.root])
        self.assertEqual(["4 Dateien, 5 Ordner", pair(1111)], summary["Brutto"])
        self.assertEqual(["0 Dateien, 1 Ordner"], summary["Symlinks/Junctions"])
        self.assertNotIn(">>> %s: %s" % (self.p("mnt"), pair(0)), subtotal_lines(summary))
        self.assertEqual("4 Dateien, 4 Ordner", summary["Total"][0])

    def test_file_larger_than_4_gib(self):
        big = 5 * 2 ** 30 + 123
        fill(self.root, [{"file": "big", "sparse_size": big}])
        allocated = os.stat(self.p("big")).st_blocks * 512
        summary = walk(["-s:1", self.root])
        self.assertEqual(["5 Dateien, 4 Ordner", pair(1111 + big)], summary["Brutto"])
        self.assertEqual([">>> %s: %s" % (self.root, pair(1111 + big))], subtotal_lines(summary))
        self.assertEqual(["1 Dateien", "Gesamtgröße: " + pair(big), "Belegt: " + pair(allocated)],
                         summary["Sparse Files"])
        self.assertEqual(["5 Dateien, 4 Ordner", pair(1111 + allocated)], summary["Total"][:2])


class ClusterSlackOnVolumes(unittest.TestCase):
    """The size in whole clusters, against each volume's own cluster size."""

    FILES = [0, 1, 1023, 1024, 1025, 4095, 4096, 4097, 10000, 65537]

    def entries(self, prefix):
        return [{"file": "%s/f%d" % (prefix, i), "size": size} for i, size in enumerate(self.FILES)]

    def expected_total(self, cluster):
        return sum(self.FILES), sum(clusters(s, cluster) for s in self.FILES)

    def check(self, root, cluster):
        summary = walk([root])
        logical, slack = self.expected_total(cluster)
        self.assertEqual(["%d Dateien, 1 Ordner" % len(self.FILES), pair(logical),
                          "Inklusive Cluster-Verschnitt: " + pair(slack)], summary["Total"])
        return slack

    def test_work_disk(self):
        root = tempfile.mkdtemp(prefix="dirometer-slack-")
        self.addCleanup(shutil.rmtree, root, True)
        fill(root, self.entries("."))
        self.check(root, cluster_size(root))

    @volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
    def test_ext4_with_1024_byte_blocks_and_two_volumes_together(self):
        small = volumes.use(self, volumes.Ext4Volume(size_mb=16, block=1024))
        self.assertEqual(1024, cluster_size(small.path))
        fill(small.path, self.entries("r"))
        small_slack = self.check(os.path.join(small.path, "r"), 1024)

        root = tempfile.mkdtemp(prefix="dirometer-slack-")
        self.addCleanup(shutil.rmtree, root, True)
        fill(root, self.entries("."))
        work_cluster = cluster_size(root)
        self.assertNotEqual(1024, work_cluster)
        work_slack = self.expected_total(work_cluster)[1]

        summary = walk([os.path.join(small.path, "r"), root])
        self.assertEqual("Inklusive Cluster-Verschnitt: " + pair(small_slack + work_slack), summary["Total"][2])

    @volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
    def test_volume_mounted_below_a_path_longer_than_259_characters(self):
        small = volumes.use(self, volumes.Ext4Volume(size_mb=16, block=1024))
        fill(small.path, self.entries("r"))
        # The mount point lies on the work disk, deeper than 259 characters: every
        # prefix of the root up to there lies on the work disk, not on the small volume.
        self.assertNotEqual(1024, cluster_size(small.work_dir))
        point = os.path.join(small.work_dir, *["d%02d" % i + "x" * 56 for i in range(5)], "mnt")
        self.assertGreater(len(point), 259)
        os.makedirs(point)
        subprocess.run(["mount", "--bind", small.path, point], check=True)
        self.addCleanup(volumes.unmount, point)
        self.assertEqual(1024, cluster_size(point))
        # A root inside the mounted volume, and the mount point itself (it also holds
        # lost+found, which adds no clusters).
        self.check(os.path.join(point, "r"), 1024)
        self.assertEqual("Inklusive Cluster-Verschnitt: " + pair(self.expected_total(1024)[1]),
                         walk([point])["Total"][2])

    @volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
    def test_ntfs_volume(self):
        for cluster in (4096, 2048):
            with self.subTest(cluster=cluster):
                volume = volumes.use(self, volumes.NtfsVolume(size_mb=32, cluster=cluster))
                self.assertEqual(cluster, cluster_size(volume.path))
                fill(volume.path, self.entries("r"), volume=volume)
                self.check(os.path.join(volume.path, "r"), cluster)


if __name__ == "__main__":
    unittest.main()
