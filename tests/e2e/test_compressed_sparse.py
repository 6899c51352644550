"""Compressed and sparse files: counted at their size on disk (st_blocks * 512, read
here), the blocks "Komprimiert:" and "Sparse Files:", the -c and -p listings, the total
exchanged for the sizes on disk, the cluster line, and 64-bit sums on ext4."""

import os
import struct
import unittest

import dirorun
import ntfsinfo
import tree
import volumes
from expected import after_banner, expected_summary, on_disk, walk_files
from sizes import clusters
from volumes import Ext4Volume, NtfsVolume, use

FILE_ATTRIBUTE_SPARSE_FILE = 0x200
FILE_ATTRIBUTE_COMPRESSED = 0x800
GIB = 1 << 30


def logical(path):
    return os.lstat(path).st_size


# --------------------------------------------------------------------------- NTFS image

class MftRecord:
    """One MFT record of an unmounted NTFS image, read and written with its fixups.

    ntfs-3g keeps a file's sparse bit to itself (system.ntfs_attrib_be does not set
    it), so a file that is both compressed and sparse is made by setting the bit in
    its $STANDARD_INFORMATION, where NTFS keeps the file's attributes.
    """

    STANDARD_INFORMATION = 0x10
    END = 0xFFFFFFFF

    def __init__(self, image, number):
        self.image = image
        self.number = number
        with open(image, "rb") as f:
            boot = f.read(512)
        sector = struct.unpack_from("<H", boot, 0x0B)[0]
        cluster = sector * boot[0x0D]
        mft_cluster = struct.unpack_from("<Q", boot, 0x30)[0]
        per_record = struct.unpack_from("<b", boot, 0x40)[0]
        self.size = per_record * cluster if per_record > 0 else 1 << -per_record
        self.sector = sector
        # A fresh volume's first records lie in the first run of $MFT.
        self.offset = mft_cluster * cluster + number * self.size
        with open(image, "rb") as f:
            f.seek(self.offset)
            self.data = bytearray(f.read(self.size))
        if self.data[:4] != b"FILE" or struct.unpack_from("<I", self.data, 0x2C)[0] != number:
            raise AssertionError("record %d not found at %d" % (number, self.offset))
        self._undo_fixups()

    def _fixup_places(self):
        usa_offset, usa_count = struct.unpack_from("<HH", self.data, 4)
        for i in range(1, usa_count):
            yield usa_offset + 2 * i, i * self.sector - 2

    def _undo_fixups(self):
        for saved, end in self._fixup_places():
            self.data[end:end + 2] = self.data[saved:saved + 2]

    def _redo_fixups(self):
        usa_offset = struct.unpack_from("<H", self.data, 4)[0]
        usn = self.data[usa_offset:usa_offset + 2]
        for saved, end in self._fixup_places():
            self.data[saved:saved + 2] = self.data[end:end + 2]
            self.data[end:end + 2] = usn

    def _standard_information(self):
        at = struct.unpack_from("<H", self.data, 0x14)[0]
        while at + 8 <= len(self.data):
            kind, length = struct.unpack_from("<II", self.data, at)
            if kind == self.END or length == 0:
                break
            if kind == self.STANDARD_INFORMATION:
                value_at = struct.unpack_from("<H", self.data, at + 0x14)[0]
                return at + value_at
            at += length
        raise AssertionError("record %d has no standard information" % self.number)

    def set_attributes(self, bits):
        where = self._standard_information() + 0x20
        value = struct.unpack_from("<I", self.data, where)[0] | bits
        struct.pack_into("<I", self.data, where, value)
        self._redo_fixups()
        with open(self.image, "r+b") as f:
            f.seek(self.offset)
            f.write(self.data)


def set_attribute_bits_offline(volume, path, bits):
    """Set attribute bits of a file in the volume's image while it is not mounted."""
    number = os.lstat(path).st_ino
    volume._unmount(lazy_fallback=False)
    try:
        MftRecord(volume.image, number).set_attributes(bits)
    finally:
        volume._mount(read_only=False)


# --------------------------------------------------------------------------- NTFS tests

@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsCompressedSparseTest(unittest.TestCase):
    CLUSTER = 4096

    def setUp(self):
        self.vol = use(self, NtfsVolume(size_mb=96, cluster=self.CLUSTER))
        self.root = os.path.join(self.vol.path, "root")

    def path(self, rel):
        return os.path.join(self.vol.path, rel)

    def run_ok(self, args):
        status, out, err = dirorun.run(args)
        self.assertEqual((0, ""), (status, dirorun.text(err)), dirorun.text(out))
        return after_banner(out)

    def test_compressed_file_inside_its_mft_record_takes_no_cluster(self):
        # ntfs-3g shows its data as one block; the volume keeps it inside the record.
        tree.fill(self.vol.path, [
            {"compressed_dir": "root/packed"},
            {"file": "root/packed/tiny.txt", "size": 300},
            {"file": "root/packed/larger.txt", "size": 20000},
        ])
        tiny = self.path("root/packed/tiny.txt")
        larger = self.path("root/packed/larger.txt")
        self.assertEqual(512, on_disk(tiny))
        with self.vol.unmounted() as image:
            records = [ntfsinfo.read(image, os.path.relpath(p, self.vol.path)) for p in (larger, tiny)]
        self.assertTrue(records[1].data.resident)
        sizes = [r.data.size for r in records]
        disk = [r.data.on_disk for r in records]
        self.assertEqual(0, disk[1])
        expected = expected_summary(
            files=2, folders=2, gross=sum(sizes), compressed=(2, sum(sizes), sum(disk)),
            total_files=2, total_folders=2, total=sum(disk),
            slack=sum(clusters(d, self.CLUSTER) for d in disk))
        self.assertEqual(expected, self.run_ok([self.root]))
        # Who may not read the volume counts the block that ntfs-3g shows.
        os.chmod(self.vol.image, 0o600)
        self.addCleanup(os.chmod, self.vol.image, 0o644)
        status, out, err = dirorun.run([self.root], user="nobody")
        self.assertEqual((0, b""), (status, err))
        shown = [disk[0], 512]
        self.assertEqual(expected_summary(
            files=2, folders=2, gross=sum(sizes), compressed=(2, sum(sizes), sum(shown)),
            total_files=2, total_folders=2, total=sum(shown),
            slack=sum(clusters(d, self.CLUSTER) for d in shown)), after_banner(out))

    def test_compressed_file_in_compressed_folder(self):
        tree.fill(self.vol.path, [
            {"compressed_dir": "root/packed"},
            {"file": "root/packed/text.txt", "size": 100000},
            {"file": "root/plain.txt", "size": 3000},
        ])
        packed = self.path("root/packed/text.txt")
        plain = self.path("root/plain.txt")
        self.assertTrue(tree.read_attrib(packed) & FILE_ATTRIBUTE_COMPRESSED)
        L, D = logical(packed), on_disk(packed)
        self.assertEqual(100000, L)
        self.assertLess(D, L)

        summary = expected_summary(
            files=2, folders=2, gross=L + 3000, compressed=(1, L, D),
            total_files=2, total_folders=2, total=D + 3000,
            slack=clusters(D, self.CLUSTER) + clusters(3000, self.CLUSTER))
        self.assertEqual("KOMPRIMIERT: %s\n" % packed + summary, self.run_ok(["-c", self.root]))
        # -p lists sparse files only; without -c nothing is listed.
        for args in ([], ["-p"]):
            with self.subTest(args=args):
                self.assertEqual(summary, self.run_ok(args + [self.root]))
        self.assertFalse(tree.read_attrib(plain) & FILE_ATTRIBUTE_COMPRESSED)

    def test_sparse_file(self):
        size = 20 * (1 << 20) + 17
        tree.fill(self.vol.path, [
            {"file": "root/holes.bin", "size": 10000, "noise": True, "sparse_size": size},
            {"file": "root/plain.txt", "size": 5000},
        ])
        holes = self.path("root/holes.bin")
        self.assertEqual(FILE_ATTRIBUTE_SPARSE_FILE,
                         tree.read_attrib(holes) & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED))
        L, D = logical(holes), on_disk(holes)
        self.assertEqual(size, L)
        self.assertGreaterEqual(D, 10000)
        self.assertLess(D, L)

        summary = expected_summary(
            files=2, folders=1, gross=L + 5000, sparse=(1, L, D),
            total_files=2, total_folders=1, total=D + 5000,
            slack=clusters(D, self.CLUSTER) + clusters(5000, self.CLUSTER))
        self.assertEqual("SPARSE FILE: %s\n" % holes + summary, self.run_ok(["-p", self.root]))
        for args in ([], ["-c"]):
            with self.subTest(args=args):
                self.assertEqual(summary, self.run_ok(args + [self.root]))

    def test_compressed_and_sparse_counts_as_compressed(self):
        tree.fill(self.vol.path, [
            {"compressed_dir": "root/packed"},
            {"file": "root/packed/both.bin", "size": 50000, "sparse_size": 3 * (1 << 20)},
        ])
        both = self.path("root/packed/both.bin")
        set_attribute_bits_offline(self.vol, both, FILE_ATTRIBUTE_SPARSE_FILE)
        bits = FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED
        self.assertEqual(bits, tree.read_attrib(both) & bits)
        L, D = logical(both), on_disk(both)
        self.assertLess(D, L)

        summary = expected_summary(
            files=1, folders=2, gross=L, compressed=(1, L, D), total_files=1, total_folders=2,
            total=D, slack=clusters(D, self.CLUSTER))
        self.assertEqual("KOMPRIMIERT: %s\n" % both + summary, self.run_ok(["-c", "-p", self.root]))
        # Not a sparse file for the program: -p lists nothing.
        self.assertEqual(summary, self.run_ok(["-p", self.root]))

    def test_total_and_cluster_line_over_a_mixed_tree(self):
        tree.fill(self.vol.path, [
            {"compressed_dir": "root/packed"},
            {"file": "root/packed/a.txt", "size": 250000},
            {"file": "root/packed/b.txt", "size": 9000},
            {"file": "root/packed/noise.bin", "size": 40000, "noise": True},
            {"link": "root/packed/b-link.txt", "to": "root/packed/b.txt"},
            {"file": "root/packed/empty.txt", "size": 0},
            {"file": "root/sparse1.bin", "size": 4096, "sparse_size": 8 * (1 << 20)},
            {"file": "root/sub/sparse2.bin", "sparse_size": 1 << 20},
            {"file": "root/sub/plain.txt", "size": 12345},
            {"file": "root/tiny.txt", "size": 1},
        ])
        order = walk_files(self.root)
        compressed, sparse, plain = [], [], []
        seen = set()
        for p in order:
            st = os.lstat(p)
            if (st.st_dev, st.st_ino) in seen:
                continue        # a later name adds nothing
            seen.add((st.st_dev, st.st_ino))
            bits = tree.read_attrib(p)
            if bits & FILE_ATTRIBUTE_COMPRESSED:
                compressed.append(p)
            elif bits & FILE_ATTRIBUTE_SPARSE_FILE:
                sparse.append(p)
            else:
                plain.append(p)
        self.assertEqual(4, len(compressed))
        self.assertEqual(2, len(sparse))
        self.assertEqual(2, len(plain))

        cL, cD = sum(map(logical, compressed)), sum(map(on_disk, compressed))
        sL, sD = sum(map(logical, sparse)), sum(map(on_disk, sparse))
        pL = sum(map(logical, plain))
        self.assertLess(cD, cL)
        self.assertLess(sD, sL)
        net = cL + sL + pL
        slack = (sum(clusters(on_disk(p), self.CLUSTER) for p in compressed + sparse)
                 + sum(clusters(logical(p), self.CLUSTER) for p in plain))
        summary = expected_summary(
            files=9, folders=3, gross=net + 9000, hard=(1, 9000),
            compressed=(4, cL, cD), sparse=(2, sL, sD), total_files=8, total_folders=3,
            total=net - cL + cD - sL + sD, slack=slack)
        # Listings in walk order, each file once (the later name of b.txt is not listed).
        lines = []
        for p in order:
            if p in compressed:
                lines.append("KOMPRIMIERT: %s\n" % p)
            elif p in sparse:
                lines.append("SPARSE FILE: %s\n" % p)
        self.assertEqual("".join(lines) + summary, self.run_ok(["-c", "-p", self.root]))
        self.assertEqual(summary, self.run_ok([self.root]))


# --------------------------------------------------------------------------- ext4

@volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
class Ext4SparseTest(unittest.TestCase):
    BLOCK = 1024

    def setUp(self):
        self.vol = use(self, Ext4Volume(block=self.BLOCK))
        self.root = os.path.join(self.vol.path, "root")

    def test_sparse_files_beyond_4_gib(self):
        tree.fill(self.vol.path, [
            {"file": "root/huge.bin", "size": 5000, "sparse_size": 5 * GIB + 12345},
            {"file": "root/sub/big.bin", "sparse_size": 4 * GIB + 1},
            {"file": "root/plain.txt", "size": 2222},
        ])
        huge = os.path.join(self.root, "huge.bin")
        big = os.path.join(self.root, "sub/big.bin")
        for p in (huge, big):
            self.assertLess(on_disk(p), logical(p))
        self.assertGreaterEqual(on_disk(huge), 5000)
        sL = logical(huge) + logical(big)
        sD = on_disk(huge) + on_disk(big)
        self.assertGreater(sL, 1 << 33)

        summary = expected_summary(
            files=3, folders=2, gross=sL + 2222, sparse=(2, sL, sD), total_files=3, total_folders=2,
            total=sD + 2222,
            slack=clusters(on_disk(huge), self.BLOCK) + clusters(on_disk(big), self.BLOCK)
            + clusters(2222, self.BLOCK))
        status, out, err = dirorun.run(["-p", "-c", self.root])
        self.assertEqual((0, b""), (status, err))
        listed = "".join("SPARSE FILE: %s\n" % p for p in walk_files(self.root) if p in (huge, big))
        self.assertEqual(listed + summary, after_banner(out))

    def test_size_on_disk_query_that_fails_keeps_the_logical_size(self):
        # The sparse file is removed while the program is held at its size-on-disk query.
        holes = os.path.join(self.root, "holes.bin")
        size = 1 << 20
        for args, reported in ((["-p"], True), (["-p", "-q"], False)):
            with self.subTest(args=args):
                tree.fill(self.vol.path, [{"file": "root/holes.bin", "size": 3000, "sparse_size": size},
                                          {"file": "root/plain.txt", "size": 2222}])
                self.assertLess(on_disk(holes), size)
                status, out, err, log = dirorun.run_interrupted(
                    args + [self.root], "GetCompressedFileSizeW", ["rm", holes])
                self.assertEqual(0, status, log)
                self.assertFalse(os.path.exists(holes), log)
                # Reported, not listed, no sparse block; its clusters are those of its size.
                summary = expected_summary(
                    files=2, folders=1, gross=size + 2222, total_files=2, total_folders=1, total=size + 2222,
                    slack=clusters(size, self.BLOCK) + clusters(2222, self.BLOCK))
                self.assertEqual(summary, after_banner(out))
                message = "*** %s: No such file or directory\n" % holes
                self.assertEqual(message if reported else "", dirorun.text(err))


if __name__ == "__main__":
    unittest.main()
