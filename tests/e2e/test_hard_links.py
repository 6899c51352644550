"""Multiply-linked files: counted once at the first name met, the gross and hard-link
blocks, the -l/-la listing and its order, object ids made only where needed, DOS short
names that are not links, a read-only NTFS volume that refuses new object ids, and
hard links on ext4 keyed by device and inode."""

import errno
import os
import shutil
import tempfile
import unittest

import dirorun
import ntfsinfo
import tree
import volumes
from expected import after_banner, expected_summary, walk_files
from sizes import clusters, pair
from volumes import Ext4Volume, NtfsVolume, use


# --------------------------------------------------------------------------- helpers

def listing(*records):
    """The hard-link listing: header, then per record its names and the surplus line.

    A record is (names in walk order, links not met).
    """
    if not records:
        return ""
    lines = ["HARDLINKS:"]
    for names, not_met in records:
        lines.append(names[0])
        lines += ["  = " + name for name in names[1:]]
        if not_met > 0:
            lines.append("  + %d weitere Einträge" % not_met)
    return "\n".join(lines) + "\n"


def same_file(a, b):
    sa, sb = os.lstat(a), os.lstat(b)
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


# --------------------------------------------------------------------------- NTFS

@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsHardLinkTest(unittest.TestCase):
    CLUSTER = 4096

    def setUp(self):
        self.vol = use(self, NtfsVolume(cluster=self.CLUSTER))
        self.root = os.path.join(self.vol.path, "root")

    def path(self, rel):
        return os.path.join(self.vol.path, rel)

    def run_ok(self, args, env=None):
        status, out, err = dirorun.run(args, env=env)
        self.assertEqual(0, status, dirorun.text(out) + dirorun.text(err))
        return after_banner(out), dirorun.text(err)

    def test_three_links_two_in_tree(self):
        tree.fill(self.vol.path, [
            {"file": "root/first.bin", "size": 5000},
            {"link": "root/sub/second.bin", "to": "root/first.bin"},
            {"link": "outside/third.bin", "to": "root/first.bin"},
            {"file": "root/plain.txt", "size": 1234},
        ])
        linked = self.path("root/first.bin")
        plain = self.path("root/plain.txt")
        self.assertEqual(3, os.lstat(linked).st_nlink)
        self.assertIsNone(tree.read_object_id(linked))
        self.assertIsNone(tree.read_object_id(plain))

        names = [p for p in walk_files(self.root) if same_file(p, linked)]
        self.assertEqual(2, len(names))
        summary = expected_summary(
            files=3, folders=2, gross=5000 + 5000 + 1234, hard=(1, 5000),
            total_files=2, total_folders=2, total=5000 + 1234,
            slack=clusters(5000, self.CLUSTER) + clusters(1234, self.CLUSTER))

        body, err = self.run_ok(["-l", self.root])
        self.assertEqual("", err)
        self.assertEqual(listing((names, 1)) + summary, body)

        # The figures do not depend on the listing.
        body, err = self.run_ok([self.root])
        self.assertEqual(("", summary), (err, body))

        # The first run gave the linked file an object id, seen under every name;
        # the single-link file was never asked for one.
        oid = tree.read_object_id(linked)
        self.assertIsNotNone(oid)
        self.assertEqual(16, len(oid))
        self.assertEqual(oid, tree.read_object_id(self.path("outside/third.bin")))
        self.assertIsNone(tree.read_object_id(plain))

    def test_two_links_one_in_tree(self):
        tree.fill(self.vol.path, [
            {"file": "root/inside.bin", "size": 7000},
            {"link": "elsewhere/outside.bin", "to": "root/inside.bin"},
            {"file": "root/other.txt", "size": 100},
        ])
        inside = self.path("root/inside.bin")
        summary = expected_summary(
            files=2, folders=1, gross=7100, total_files=2, total_folders=1, total=7100,
            slack=clusters(7000, self.CLUSTER) + clusters(100, self.CLUSTER))

        # Met under one name only: -l has nothing to show, not even the header.
        body, err = self.run_ok(["-l", self.root])
        self.assertEqual(("", summary), (err, body))

        for args in (["-la"], ["-l", "-la"]):
            with self.subTest(args=args):
                body, err = self.run_ok(args + [self.root])
                self.assertEqual("", err)
                self.assertEqual(listing(([inside], 1)) + summary, body)
        self.assertIsNotNone(tree.read_object_id(inside))
        self.assertIsNone(tree.read_object_id(self.path("root/other.txt")))

    def test_same_root_twice(self):
        tree.fill(self.vol.path, [
            {"file": "root/a.bin", "size": 3000},
            {"link": "root/b.bin", "to": "root/a.bin"},
            {"file": "root/c.txt", "size": 500},
        ])
        order = walk_files(self.root)
        names = [p for p in order if same_file(p, self.path("root/a.bin"))]
        # Every name met again is appended again; with four names met for two
        # links there is no "weitere" line.
        summary = expected_summary(
            files=6, folders=2, gross=2 * (3000 + 3000 + 500), hard=(3, 3 * 3000),
            total_files=3, total_folders=2, total=3000 + 500 + 500,
            slack=clusters(3000, self.CLUSTER) + 2 * clusters(500, self.CLUSTER))
        body, err = self.run_ok(["-l", self.root, self.root])
        self.assertEqual("", err)
        self.assertEqual(listing((names + names, 0)) + summary, body)

    def test_records_listed_in_object_id_order(self):
        # Ids chosen against the walk order; bytes 0x80 and above must sort after 0x7f,
        # as unsigned bytes do.
        ids = {
            "root/a1.bin": bytes([0xFF]) + bytes(15),
            "root/b1.bin": bytes([0x80]) + bytes(15),
            "root/c1.bin": bytes([0x7F]) + bytes(15),
            "root/d1.bin": bytes([0x00, 0x01]) + bytes(14),
            "root/e1.bin": bytes([0x00, 0x00]) + bytes(13) + b"\x09",
        }
        entries = []
        for n, (rel, oid) in enumerate(sorted(ids.items())):
            entries += [{"file": rel, "size": 1000 * (n + 1)},
                        {"link": rel.replace("1.bin", "2.bin"), "to": rel},
                        {"object_id": rel, "id": oid}]
        entries.append({"link": "keep/outside.bin", "to": "root/c1.bin"})
        tree.fill(self.vol.path, entries)

        order = walk_files(self.root)
        records = []
        for rel, oid in sorted(ids.items(), key=lambda item: item[1]):
            names = [p for p in order if same_file(p, self.path(rel))]
            self.assertEqual(2, len(names))
            records.append((names, os.lstat(self.path(rel)).st_nlink - 2))
        self.assertNotEqual([r[0][0] for r in records], [p for p in order if p.endswith("1.bin")])

        sizes = [1000 * (n + 1) for n in range(len(ids))]
        net = sum(sizes)
        summary = expected_summary(
            files=10, folders=1, gross=2 * net, hard=(5, net), total_files=5, total_folders=1,
            total=net, slack=sum(clusters(s, self.CLUSTER) for s in sizes))
        body, err = self.run_ok(["-l", self.root])
        self.assertEqual("", err)
        self.assertEqual(listing(*records) + summary, body)
        # Ids that files already have are used, never replaced.
        for rel, oid in ids.items():
            self.assertEqual(oid, tree.read_object_id(self.path(rel)))

    def test_dos_short_name_is_not_a_link(self):
        tree.fill(self.vol.path, [
            {"file": "root/Ein langer Dateiname.txt", "size": 2500},
            {"dos_name": "root/Ein langer Dateiname.txt", "short": "EINLAN~1.TXT"},
        ])
        path = self.path("root/Ein langer Dateiname.txt")
        # ntfs-3g shows the short name as a second link.
        self.assertEqual(2, os.lstat(path).st_nlink)
        self.assertEqual("EINLAN~1.TXT", tree.read_dos_name(path))

        summary = expected_summary(files=1, folders=1, gross=2500, total_files=1, total_folders=1,
                                   total=2500, slack=clusters(2500, self.CLUSTER))
        body, err = self.run_ok(["-la", self.root])
        # Never registered: no listing (the registry is empty, so not even the
        # header), no hard-link block, and no object id was made.
        self.assertEqual(("", summary), (err, body))
        self.assertIsNone(tree.read_object_id(path))

    def test_short_name_of_another_name_is_not_a_link(self):
        self.check_short_name_of_another_name()

    @unittest.skipIf(volumes.missing_requirements("/dev/loop-control", "losetup"), "needs loop devices")
    def test_short_name_of_another_name_on_a_block_device(self):
        # Mounted from a device ("fuseblk"), the volume read is the device itself.
        self.vol = use(self, NtfsVolume(cluster=self.CLUSTER, block_device=True))
        self.root = os.path.join(self.vol.path, "root")
        self.assertIn((self.vol.path, "fuseblk", self.vol.device), volumes.mounts())
        self.check_short_name_of_another_name()

    def check_short_name_of_another_name(self):
        # The short name is given first and a second name later, as Windows makes them.
        # ntfs-3g then counts three names, and asked for the short name through the
        # other folder's name it answers that there is none: only the MFT record tells.
        tree.fill(self.vol.path, [
            {"file": "root/b_short/Ein langer Name.bin", "size": 3000},
            {"dos_name": "root/b_short/Ein langer Name.bin", "short": "EINLAN~1.BIN"},
            {"link": "root/a_plain/zweiter.bin", "to": "root/b_short/Ein langer Name.bin"},
            {"file": "root/c.txt", "size": 10},
        ])
        long_name = self.path("root/b_short/Ein langer Name.bin")
        second = self.path("root/a_plain/zweiter.bin")
        self.assertEqual(3, os.lstat(long_name).st_nlink)
        self.assertIsNone(tree.read_dos_name(second))
        names = [p for p in walk_files(self.root) if same_file(p, long_name)]
        self.assertEqual([second, long_name], names)
        # What ntfs-3g has only in memory is not read from the volume.
        self.vol.remount()

        c = self.CLUSTER
        # Both names met, so nothing is missing; one name met, one missing, from either folder.
        for root, met, summary in (
                (self.root, names, expected_summary(
                    files=3, folders=3, gross=6010, hard=(1, 3000), total_files=2, total_folders=3,
                    total=3010, slack=clusters(3000, c) + clusters(10, c))),
                (self.path("root/a_plain"), [second], expected_summary(
                    files=1, folders=1, gross=3000, total_files=1, total_folders=1, total=3000,
                    slack=clusters(3000, c))),
                (self.path("root/b_short"), [long_name], expected_summary(
                    files=1, folders=1, gross=3000, total_files=1, total_folders=1, total=3000,
                    slack=clusters(3000, c)))):
            with self.subTest(root=root):
                body, err = self.run_ok(["-la", root])
                self.assertEqual(("", listing((met, 2 - len(met))) + summary), (err, body))

    def test_short_name_of_another_name_unreadable_volume(self):
        # A user who may not read the volume is told what ntfs-3g tells: through the
        # short name's own folder that one of the names is a short name, through the
        # other one nothing, so a name more is counted there.
        tree.fill(self.vol.path, [
            {"file": "root/b_short/Ein langer Name.bin", "size": 3000},
            {"dos_name": "root/b_short/Ein langer Name.bin", "short": "EINLAN~1.BIN"},
            {"link": "root/a_plain/zweiter.bin", "to": "root/b_short/Ein langer Name.bin"},
        ])
        os.chmod(self.vol.image, 0o600)
        self.vol.remount()
        for folder, not_met in (("b_short", 1), ("a_plain", 2)):
            with self.subTest(folder=folder):
                root = self.path("root/" + folder)
                status, out, err = dirorun.run(["-la", root], user="nobody")
                self.assertEqual((0, ""), (status, dirorun.text(err)))
                self.assertEqual(listing(([walk_files(root)[0]], not_met)) + expected_summary(
                    files=1, folders=1, gross=3000, total_files=1, total_folders=1, total=3000,
                    slack=clusters(3000, self.CLUSTER)), after_banner(out))


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class ReadOnlyNtfsTest(unittest.TestCase):
    """A read-only mount (a hibernated Windows, a shadow copy) cannot record new object
    ids: a multiply-linked file without one is known by its file index instead, counted
    once and listed, with no error line; the figures are those of the same tree mounted
    read-write once its object ids exist. The truth is the volume's own, read by
    ntfsinfo: the link counts and sizes of the files behind the names."""

    CLUSTER = 4096
    ENV = {"LANG": "C", "LC_ALL": None, "LC_MESSAGES": None, "LANGUAGE": None}
    MANY = 24

    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(cluster=cls.CLUSTER))
        cls.root = os.path.join(cls.vol.path, "root")
        entries = [
            {"file": "root/a_one.bin", "size": 6000},
            {"link": "root/b_two.bin", "to": "root/a_one.bin"},
            {"link": "root/sub/c_three.bin", "to": "root/a_one.bin"},
            {"file": "root/d_plain.txt", "size": 800},
            {"file": "root/pair.bin", "size": 3000},
            {"link": "root/sub/pair_too.bin", "to": "root/pair.bin"},
            {"file": "root/many/m_src.bin", "size": 2500},
        ]
        entries += [{"link": "root/many/m_%02d.bin" % i, "to": "root/many/m_src.bin"} for i in range(cls.MANY)]
        # One name outside the tree: met under fewer names than it has.
        entries.append({"link": "elsewhere/outside.bin", "to": "root/pair.bin"})
        tree.fill(cls.vol.path, entries)
        cls.order = walk_files(cls.root)
        with cls.vol.unmounted() as image:
            cls.records = {path: ntfsinfo.read(image, os.path.relpath(path, cls.vol.path)) for path in cls.order}
        cls.vol.remount(read_only=True)

    def setUp(self):
        self.assertTrue(self.vol.read_only)
        for path in self.order:
            self.assertIsNone(tree.read_object_id(path), path)

    def expected(self, roots):
        """The summary and the -l records (names in walk order, links not met) of a walk
        of roots, from the volume's records."""
        order = [path for _ in range(roots) for path in self.order]
        files = {}
        for path in order:
            files.setdefault(self.records[path].inode, []).append(path)
        net = gross = extra_names = extra_bytes = slack = 0
        for path in order:
            gross += self.records[path].data.size
        records = []
        for inode, names in files.items():
            record = self.records[names[0]]
            # A file of one name is counted at every meeting, one of several names once.
            counted = 1 if record.links > 1 else len(names)
            net += counted * record.data.size
            slack += counted * clusters(record.data.size, self.CLUSTER)
            if record.links > 1 and len(names) > 1:
                extra_names += len(names) - 1
                extra_bytes += (len(names) - 1) * record.data.size
                records.append((names, max(0, record.links - len(names))))
        folders = roots * 3
        summary = expected_summary(
            files=len(order), folders=folders, gross=gross,
            hard=(extra_names, extra_bytes) if extra_names else None,
            total_files=len(order) - extra_names, total_folders=folders, total=net, slack=slack)
        return summary, records

    def hard_link_records(self, body):
        """The records of a -l listing, as (names, links not met), in the order printed."""
        if not body.startswith("HARDLINKS:\n"):
            return []
        records = []
        for line in body[:body.index(" \nBrutto:")].split("\n")[1:]:
            if line.startswith("  = "):
                records[-1][0].append(line[4:])
            elif line.startswith("  + "):
                records[-1][1] = int(line.split()[1])
            elif line:
                records.append([[line], 0])
        return [(names, not_met) for names, not_met in records]

    def test_each_file_counted_once_without_errors(self):
        self.assertEqual(self.MANY + 1, self.records[os.path.join(self.root, "many", "m_src.bin")].links)
        for roots in (1, 2):
            for args in (["-l"], ["-la"], ["-q", "-l"]):
                with self.subTest(roots=roots, args=args):
                    status, out, err = dirorun.run(args + [self.root] * roots, env=self.ENV)
                    self.assertEqual((0, ""), (status, dirorun.text(err)))
                    summary, records = self.expected(roots)
                    body = after_banner(out)
                    self.assertTrue(body.endswith(summary), body)
                    # Keyed by file index: in no order the test can know, each record whole.
                    self.assertEqual(sorted(records), sorted(self.hard_link_records(body)))
                    self.assertIsNone(tree.read_object_id(self.order[0]))

    def test_same_figures_as_read_write_once_object_ids_exist(self):
        status, read_only, _ = dirorun.run(["-l", self.root], env=self.ENV)
        self.assertEqual(0, status)
        self.vol.remount(read_only=False)
        try:
            # The first walk gives the files their object ids, the second meets them.
            for _ in range(2):
                status, read_write, err = dirorun.run(["-l", self.root], env=self.ENV)
                self.assertEqual((0, ""), (status, dirorun.text(err)))
            self.assertIsNotNone(tree.read_object_id(self.order[0]))
        finally:
            self.vol.remount(read_only=True)
        ro_body, rw_body = after_banner(read_only), after_banner(read_write)
        self.assertEqual(ro_body[ro_body.index(" \nBrutto:"):], rw_body[rw_body.index(" \nBrutto:"):])
        self.assertEqual(sorted(self.hard_link_records(ro_body)), sorted(self.hard_link_records(rw_body)))


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class ClonedNtfsVolumeTest(unittest.TestCase):
    """An image copy of a volume holds the same object ids as its original: walked beside
    it, each volume's linked files are counted on their own."""

    CLUSTER = 4096

    def test_clone_counts_its_own_files(self):
        original = use(self, NtfsVolume(cluster=self.CLUSTER))
        tree.fill(original.path, [
            {"file": "r/a.bin", "size": 9000},
            {"link": "r/b.bin", "to": "r/a.bin"},
            {"file": "r/c.txt", "size": 100},
        ])
        # The object id is made on the original before it is copied.
        status, _, err = dirorun.run([os.path.join(original.path, "r")])
        self.assertEqual((0, b""), (status, err))
        oid = tree.read_object_id(os.path.join(original.path, "r", "a.bin"))
        self.assertIsNotNone(oid)
        clone = use(self, NtfsVolume(cluster=self.CLUSTER))
        with original.unmounted() as image, clone.unmounted() as clone_image:
            shutil.copyfile(image, clone_image)
        self.assertEqual(oid, tree.read_object_id(os.path.join(clone.path, "r", "a.bin")))
        with clone.unmounted() as clone_image:
            record = ntfsinfo.read(clone_image, "r/a.bin")
        self.assertEqual((2, 9000), (record.links, record.data.size))

        roots = [os.path.join(original.path, "r"), os.path.join(clone.path, "r")]
        status, out, err = dirorun.run(["-l"] + roots)
        self.assertEqual((0, b""), (status, err))
        # Keys begin with the volume: the records follow the volumes' device numbers.
        by_volume = sorted(roots, key=lambda root: os.lstat(root).st_dev)
        names = [[p for p in walk_files(root) if p.endswith(("a.bin", "b.bin"))] for root in by_volume]
        slack = 2 * (clusters(9000, self.CLUSTER) + clusters(100, self.CLUSTER))
        self.assertEqual(listing(*((n, 0) for n in names)) + expected_summary(
            files=6, folders=2, gross=2 * (9000 + 9000 + 100), hard=(2, 2 * 9000),
            total_files=4, total_folders=2, total=2 * (9000 + 100), slack=slack), after_banner(out))


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsShortNameLinkCountTest(unittest.TestCase):
    """How many of a file's names are hard links, where ntfs-3g's count holds a separate DOS
    short name or not: a name that is long and short at once (namespace Win32 & DOS) is no
    separate name, and under ntfs-3g's posix_nlink option the count holds no short name at
    all. Counted once, as root (who reads the volume's records) and as another user (who
    cannot), against the names the volume's record holds (ntfsinfo)."""

    CLUSTER = 4096
    ENV = {"LANG": "C", "LC_ALL": None, "LC_MESSAGES": None, "LANGUAGE": None}

    def check(self, vol, linked, plain, other_names):
        root = os.path.join(vol.path, "r")
        with vol.unmounted() as image:
            record = ntfsinfo.read(image, os.path.relpath(linked, vol.path))
            plain_size = ntfsinfo.read(image, os.path.relpath(plain, vol.path)).data.size
        hard_links = sum(1 for namespace, _ in record.names if namespace != "DOS")
        self.assertEqual(1 + len(other_names), hard_links)
        size = record.data.size
        names = [p for p in walk_files(root) if p != plain]
        summary = expected_summary(
            files=len(names) + 1, folders=1, gross=len(names) * size + plain_size,
            hard=(len(names) - 1, (len(names) - 1) * size),
            total_files=2, total_folders=1, total=size + plain_size,
            slack=clusters(size, self.CLUSTER) + clusters(plain_size, self.CLUSTER))
        # Another user may not read the volume, nor so its records.
        os.chmod(vol.image, 0o600)
        self.addCleanup(os.chmod, vol.image, 0o644)
        for user in (None, "nobody"):
            with self.subTest(user=user):
                status, out, err = dirorun.run(["-l", root], user=user, env=self.ENV)
                self.assertEqual((0, ""), (status, dirorun.text(err)))
                self.assertEqual(listing((names, 0)) + summary, after_banner(out))

    def test_name_that_is_long_and_short_at_once(self):
        vol = use(self, NtfsVolume(cluster=self.CLUSTER))
        tree.fill(vol.path, [
            {"file": "r/SHORT.TXT", "size": 3000},
            # Its short name is the name itself: ntfs-3g keeps the two as one.
            {"dos_name": "r/SHORT.TXT", "short": "SHORT.TXT"},
            {"link": "r/other_name.txt", "to": "r/SHORT.TXT"},
            {"file": "r/plain.bin", "size": 2000},
        ])
        linked = os.path.join(vol.path, "r", "SHORT.TXT")
        with vol.unmounted() as image:
            self.assertIn(("Win32 & DOS", "SHORT.TXT"), ntfsinfo.read(image, "r/SHORT.TXT").names)
        self.assertEqual(2, os.lstat(linked).st_nlink)
        self.check(vol, linked, os.path.join(vol.path, "r", "plain.bin"), ["other_name.txt"])

    def test_posix_link_counts(self):
        vol = use(self, NtfsVolume(cluster=self.CLUSTER, options=["posix_nlink"]))
        tree.fill(vol.path, [
            {"file": "r/Langer Name.txt", "size": 5500},
            {"dos_name": "r/Langer Name.txt", "short": "LANGER~1.TXT"},
            {"link": "r/zweiter.txt", "to": "r/Langer Name.txt"},
            {"file": "r/plain.bin", "size": 700},
        ])
        linked = os.path.join(vol.path, "r", "Langer Name.txt")
        # The short name is not among the links that ntfs-3g counts.
        self.assertEqual(2, os.lstat(linked).st_nlink)
        self.check(vol, linked, os.path.join(vol.path, "r", "plain.bin"), ["zweiter.txt"])

    def test_posix_link_counts_and_a_stream_beyond_what_an_attribute_holds(self):
        # The size of such a stream comes from the record, which must be taken although
        # ntfs-3g's count leaves the short name out.
        vol = use(self, NtfsVolume(cluster=self.CLUSTER, options=["posix_nlink"]))
        tree.fill(vol.path, [
            {"file": "r/Langer Name.txt", "size": 100},
            {"dos_name": "r/Langer Name.txt", "short": "LANGER~1.TXT"},
        ])
        linked = os.path.join(vol.path, "r", "Langer Name.txt")
        vol.remount(streams="windows")
        with open(linked + ":gross", "wb") as f:
            f.write(b"g" * 100000)
        vol.remount()
        with vol.unmounted() as image:
            stream = ntfsinfo.read(image, "r/Langer Name.txt").streams["gross"]
        status, out, err = dirorun.run(["-a", os.path.join(vol.path, "r")], env=self.ENV)
        self.assertEqual((0, ""), (status, dirorun.text(err)))
        self.assertIn("STREAMS: %s\n         :gross:$DATA - %s\n" % (linked, pair(stream.size)), after_banner(out))


# --------------------------------------------------------------------------- ext4

@volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
class Ext4HardLinkTest(unittest.TestCase):
    BLOCK = 1024

    def setUp(self):
        self.vol = use(self, Ext4Volume(block=self.BLOCK))
        self.root = os.path.join(self.vol.path, "root")

    def test_keys_from_device_and_inode(self):
        entries = []
        count = 8
        for i in range(count):
            entries.append({"file": "root/d/f%d.bin" % i, "size": 700 * (i + 1)})
        # The second names are made in the reverse order, so neither names nor
        # the order of the listing follow the inodes.
        for i in reversed(range(count)):
            entries.append({"link": "root/d/g%d.bin" % i, "to": "root/d/f%d.bin" % i})
        entries.append({"link": "outside/f3.bin", "to": "root/d/f3.bin"})
        entries.append({"file": "root/plain.txt", "size": 42})
        tree.fill(self.vol.path, entries)

        order = walk_files(self.root)
        firsts = [self.root + "/d/f%d.bin" % i for i in range(count)]
        records = []
        # The key is st_dev then st_ino, both big-endian: one volume, so inode order.
        for first in sorted(firsts, key=lambda p: os.lstat(p).st_ino):
            names = [p for p in order if same_file(p, first)]
            records.append((names, os.lstat(first).st_nlink - len(names)))
        # The walk meets the files in hash order, which is not the order of the keys.
        walk_firsts = []
        for p in order:
            if os.lstat(p).st_nlink > 1 and not any(same_file(p, q) for q in walk_firsts):
                walk_firsts.append(p)
        self.assertEqual(count, len(walk_firsts))
        self.assertNotEqual(walk_firsts, [names[0] for names, _ in records])

        linked = sum(700 * (i + 1) for i in range(count))
        sizes = [700 * (i + 1) for i in range(count)] + [42]
        summary = expected_summary(
            files=2 * count + 1, folders=2, gross=2 * linked + 42, hard=(count, linked),
            total_files=count + 1, total_folders=2, total=linked + 42,
            slack=sum(clusters(s, self.BLOCK) for s in sizes))
        status, out, err = dirorun.run(["-l", self.root])
        self.assertEqual((0, b""), (status, err))
        self.assertEqual(listing(*records) + summary, after_banner(out))
        # f3 has a third name outside the tree.
        self.assertIn((sorted([self.root + "/d/f3.bin", self.root + "/d/g3.bin"],
                              key=order.index), 1), records)

    def test_listed_names_are_the_bytes_on_disk(self):
        # Names that are no UTF-8 (a lone byte, an encoded surrogate), a colon, UTF-8 of
        # several lengths: each is listed with exactly its bytes.
        names = [b"raw-\xff\xfe.bin", b"surrogate-\xed\xa0\x80.bin", b"colon:name.bin",
                 "größe-日本-\U0001F600.bin".encode(), b"plain.bin"]
        root = os.fsencode(self.root)
        os.makedirs(root + b"/d")
        for i, name in enumerate(names):
            with open(root + b"/d/" + name, "wb") as f:
                f.write(b"x" * (i + 1))
            os.link(root + b"/d/" + name, root + b"/d/second-" + names[(i + 1) % len(names)])
        order = [root + b"/d/" + name for name in os.listdir(root + b"/d")]
        records = []
        for first in sorted((p for p in order if not os.path.basename(p).startswith(b"second-")),
                            key=lambda p: os.lstat(p).st_ino):
            met = [p for p in order if same_file(p, first)]
            records.append(b"\n  = ".join(met) + b"\n")
        for option in ("-l", "-la"):
            with self.subTest(option=option):
                status, out, err = dirorun.run([option, self.root])
                self.assertEqual((0, b""), (status, err))
                start = out.index(b"HARDLINKS:\n")
                self.assertEqual(b"HARDLINKS:\n" + b"".join(records), out[start:out.index(b" \nBrutto:")])


class HardLinkMemoryTest(unittest.TestCase):
    """Without a listing a record keeps no names: its memory does not grow with its paths."""

    FILES = 20000

    def make(self, linked):
        root = tempfile.mkdtemp(prefix="dirometer-links-")
        self.addCleanup(shutil.rmtree, root)
        # Long paths: a record that kept its two names would take kilobytes.
        long = "n" * 100
        for group in range(self.FILES // 500):
            for side in ("first", "second"):
                os.makedirs(os.path.join(root, side, "%s-%03d" % (long, group)))
            for i in range(500):
                first = os.path.join(root, "first", "%s-%03d" % (long, group), "%s-%05d" % (long, i))
                second = os.path.join(root, "second", "%s-%03d" % (long, group), "%s-%05d" % (long, i))
                open(first, "w").close()
                if linked:
                    os.link(first, second)
                else:
                    open(second, "w").close()
        return root

    @unittest.skipIf(dirorun.sanitized(), "the resident set of a sanitized build says nothing")
    def test_registry_grows_by_its_records_alone(self):
        peaks = {}
        for linked in (False, True):
            status, out, err, peaks[linked] = dirorun.run_measured(["-q", self.make(linked)])
            self.assertEqual((0, b""), (status, err))
            self.assertIn(b"\t%d Dateien, %d Ordner\n" % (2 * self.FILES, 2 * self.FILES // 500 + 3), out)
        self.assertIn(b"Hardlinks:\n\t%d Dateien\n" % self.FILES, out)
        # A key and its counts are some 60 bytes; two names of 200 characters kept wide
        # would be more than 1500.
        self.assertLess(peaks[True] - peaks[False], 200 * self.FILES, peaks)


if __name__ == "__main__":
    unittest.main()
