"""The fixtures themselves, on real volumes: what a description makes really exists,
and cleanup leaves nothing behind."""

import errno
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

import dirorun
import ntfsinfo
import tree
import volumes
from volumes import Ext4Volume, NtfsVolume, TmpfsMount, use

GIB = 1 << 30


def _loop_backing(device):
    """Backing file of a loop device, or None when the device is free."""
    name = os.path.basename(device)
    try:
        with open("/sys/block/%s/loop/backing_file" % name) as f:
            return f.read().strip()
    except OSError:
        return None


def _u16(buf, at):
    return struct.unpack_from("<H", buf, at)[0]


def _u32(buf, at):
    return struct.unpack_from("<I", buf, at)[0]


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsTreeTest(unittest.TestCase):
    """One volume, filled once with every kind of entry, then remounted by fill()."""

    JUNCTION_PRINT = "C:\\Data"
    JUNCTION_SUB = "\\??\\C:\\Data"

    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume(size_mb=64, cluster=4096))
        cls.root = cls.vol.path
        cls.result = tree.fill(cls.root, [
            {"dir": "Sub"},
            {"file": "a.txt", "size": 1000},
            {"link": "Sub/b.txt", "to": "a.txt"},
            {"stream": "a.txt", "name": "info", "size": 20},
            {"compressed_dir": "C"},
            {"file": "C/packed.txt", "size": 256 * 1024},
            {"file": "C/noise.bin", "size": 64 * 1024, "noise": True},
            {"file": "big", "sparse_size": 5 * GIB},
            {"file": "single.txt", "size": 10},
            {"dos_name": "single.txt", "short": "SINGLE~1.TXT"},
            {"file": "withid.txt", "size": 10},
            {"object_id": "withid.txt", "id": bytes(range(0x40, 0x50))},
            {"junction": "J", "print": cls.JUNCTION_PRINT, "substitute": cls.JUNCTION_SUB},
            {"ntfs_symlink": "L", "print": "..\\x", "substitute": "..\\x", "relative": True},
            {"ntfs_symlink": "LD", "print": "C:\\x", "substitute": "\\??\\C:\\x", "dir": True},
            {"reparse": "R", "tag": 0x80000017, "data": b"wof-like payload"},
            {"reparse": "G", "tag": 0x00001234, "data": b"third party"},
            {"symlink": "s", "to": "a.txt"},
        ], volume=cls.vol)

    def p(self, rel):
        return os.path.join(self.root, rel)

    def test_cluster_size_is_frsize(self):
        self.assertEqual(os.statvfs(self.root).f_frsize, 4096)

    def test_volume_is_ntfs3g(self):
        self.assertTrue(tree.is_ntfs3g(self.root))
        self.assertEqual(volumes.mount_source(self.root), self.vol.image)

    def test_hard_link(self):
        a, b = os.stat(self.p("a.txt")), os.stat(self.p("Sub/b.txt"))
        self.assertEqual(a.st_nlink, 2)
        self.assertEqual(a.st_ino, b.st_ino)
        self.assertEqual(a.st_size, 1000)

    def test_content_is_deterministic_and_not_zeros(self):
        with open(self.p("a.txt"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 1000)
        self.assertNotIn(b"\0", data)
        self.assertEqual(data, tree.content(1000, "a.txt"))

    def test_named_stream(self):
        self.assertIn("user.info", os.listxattr(self.p("a.txt")))
        value = os.getxattr(self.p("a.txt"), "user.info")
        self.assertEqual(len(value), 20)
        self.assertNotEqual(value, bytes(20))

    def test_compressed_folder_and_file(self):
        self.assertTrue(tree.read_attrib(self.p("C")) & 0x800)
        st = os.stat(self.p("C/packed.txt"))
        self.assertTrue(tree.read_attrib(self.p("C/packed.txt")) & 0x800)
        self.assertEqual(st.st_size, 256 * 1024)
        self.assertLess(st.st_blocks * 512, st.st_size)

    def test_noise_does_not_compress(self):
        st = os.stat(self.p("C/noise.bin"))
        self.assertTrue(tree.read_attrib(self.p("C/noise.bin")) & 0x800)
        self.assertGreaterEqual(st.st_blocks * 512, st.st_size)

    def test_sparse_file(self):
        st = os.stat(self.p("big"))
        self.assertEqual(st.st_size, 5 * GIB)
        self.assertLess(st.st_blocks * 512, 1 << 20)
        self.assertTrue(tree.read_attrib(self.p("big")) & 0x200)

    def test_junction_reads_back_after_remount(self):
        self.assertTrue(self.result.remounted)
        self.assertFalse(self.result.needs_remount)
        back = tree.read_reparse(self.p("J"))
        self.assertEqual(back, self.result.reparse["J"])
        # The layout, checked field by field rather than against the builder.
        self.assertEqual(_u32(back, 0), 0xA0000003)
        self.assertEqual(_u16(back, 4), len(back) - 8)
        self.assertEqual(_u16(back, 6), 0)
        sub_off, sub_len, prn_off, prn_len = struct.unpack_from("<HHHH", back, 8)
        names = back[16:]
        self.assertEqual(names[sub_off:sub_off + sub_len].decode("utf-16-le"), self.JUNCTION_SUB)
        self.assertEqual(names[prn_off:prn_off + prn_len].decode("utf-16-le"), self.JUNCTION_PRINT)
        self.assertEqual(names[sub_off + sub_len:sub_off + sub_len + 2], b"\0\0")
        self.assertEqual(names[prn_off + prn_len:prn_off + prn_len + 2], b"\0\0")
        self.assertEqual(len(names), sub_len + prn_len + 4)

    def test_junction_attributes_after_remount(self):
        attrib = tree.read_attrib(self.p("J"))
        self.assertTrue(attrib & 0x400)     # reparse point
        self.assertTrue(attrib & 0x10)      # folder
        # ntfs-3g shows every reparse point as a symbolic link.
        self.assertTrue(stat.S_ISLNK(os.lstat(self.p("J")).st_mode))

    def test_ntfs_symlink_layout(self):
        back = tree.read_reparse(self.p("L"))
        self.assertEqual(back, self.result.reparse["L"])
        self.assertEqual(_u32(back, 0), 0xA000000C)
        self.assertEqual(_u16(back, 4), len(back) - 8)
        self.assertEqual(_u32(back, 16), 1)
        sub_off, sub_len = struct.unpack_from("<HH", back, 8)
        self.assertEqual(back[20 + sub_off:20 + sub_off + sub_len].decode("utf-16-le"), "..\\x")
        self.assertFalse(tree.read_attrib(self.p("L")) & 0x10)
        self.assertTrue(tree.read_attrib(self.p("LD")) & 0x10)
        self.assertEqual(_u32(tree.read_reparse(self.p("LD")), 16), 0)

    def test_other_tags(self):
        r = tree.read_reparse(self.p("R"))
        self.assertEqual(r, struct.pack("<IHH", 0x80000017, 16, 0) + b"wof-like payload")
        g = tree.read_reparse(self.p("G"))
        self.assertEqual(_u32(g, 0), 0x00001234)
        self.assertEqual(_u16(g, 4), len(b"third party"))
        self.assertEqual(len(g[8:24]), 16)
        self.assertEqual(g[24:], b"third party")
        self.assertTrue(tree.read_attrib(self.p("R")) & 0x400)

    def test_plain_file_has_no_reparse_data(self):
        self.assertIsNone(tree.read_reparse(self.p("a.txt")))

    def test_dos_name(self):
        self.assertEqual(tree.read_dos_name(self.p("single.txt")), "SINGLE~1.TXT")
        self.assertIsNone(tree.read_dos_name(self.p("a.txt")))
        # ntfs-3g counts the short name as a second name.
        self.assertEqual(os.stat(self.p("single.txt")).st_nlink, 2)
        self.assertNotIn("SINGLE~1.TXT", os.listdir(self.root))

    def test_object_id(self):
        self.assertEqual(tree.read_object_id(self.p("withid.txt")), bytes(range(0x40, 0x50)))
        self.assertEqual(len(tree.read_object_id(self.p("withid.txt"), full=True)), 64)
        self.assertIsNone(tree.read_object_id(self.p("single.txt")))

    def test_posix_symlink(self):
        self.assertEqual(os.readlink(self.p("s")), "a.txt")

    def test_other_user_reaches_volume(self):
        status, out, err = dirorun.run(
            ["-c", "import os,sys; print(len(os.listdir(sys.argv[1])))", self.p("Sub")],
            user="nobody", program=sys.executable)
        self.assertEqual((status, out), (0, b"1\n"), err)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsBehaviourTest(unittest.TestCase):
    """What ntfs-3g does that the tests rely on, each on a fresh volume."""

    def test_other_cluster_size(self):
        vol = use(self, NtfsVolume(size_mb=32, cluster=1024))
        self.assertEqual(os.statvfs(vol.path).f_frsize, 1024)

    def test_fresh_reparse_point_needs_remount(self):
        vol = use(self, NtfsVolume())
        result = tree.fill(vol.path, [
            {"junction": "J", "print": "C:\\x", "substitute": "\\??\\C:\\x"}])
        self.assertTrue(result.needs_remount)
        with self.assertRaises(OSError) as caught:
            os.lstat(os.path.join(vol.path, "J"))
        self.assertEqual(caught.exception.errno, errno.EIO)
        vol.remount()
        self.assertTrue(stat.S_ISLNK(os.lstat(os.path.join(vol.path, "J")).st_mode))
        result.verify()

    def test_read_only_remount_refuses_write(self):
        vol = use(self, NtfsVolume())
        tree.fill(vol.path, [{"file": "a.txt", "size": 100}])
        vol.remount(read_only=True)
        self.assertTrue(vol.read_only)
        with open(os.path.join(vol.path, "a.txt"), "rb") as f:
            self.assertEqual(len(f.read()), 100)
        for attempt in (lambda: open(os.path.join(vol.path, "new"), "wb"),
                        lambda: os.setxattr(os.path.join(vol.path, "a.txt"),
                                            "system.ntfs_object_id", bytes(range(16)))):
            with self.assertRaises(OSError) as caught:
                attempt()
            self.assertEqual(caught.exception.errno, errno.EROFS)
        vol.remount()
        open(os.path.join(vol.path, "new"), "wb").close()

    def test_read_only_and_read_write_in_turn(self):
        vol = use(self, NtfsVolume())
        tree.fill(vol.path, [{"file": "a.txt", "size": 100}])
        with vol.mounted_read_only():
            self.assertTrue(vol.read_only)
            self.assertTrue(volumes.is_read_only(vol.path))
            with self.assertRaises(OSError) as caught:
                open(os.path.join(vol.path, "neu"), "wb")
            self.assertEqual(caught.exception.errno, errno.EROFS)
        self.assertFalse(volumes.is_read_only(vol.path))
        open(os.path.join(vol.path, "neu"), "wb").close()
        with vol.mounted_read_only():
            self.assertEqual(sorted(os.listdir(vol.path)), ["a.txt", "neu"])

    def test_overwritten_record_fails_for_its_entry_only(self):
        for block_device in (False, True):
            with self.subTest(block_device=block_device):
                vol = use(self, NtfsVolume(block_device=block_device))
                tree.fill(vol.path, [{"file": "heil", "size": 10}, {"file": "kaputt", "size": 10}])
                number = os.stat(os.path.join(vol.path, "kaputt")).st_ino
                with vol.unmounted() as source:
                    self.assertIsNotNone(ntfsinfo.find(source, inode=number))
                    offset = ntfsinfo.record_offset(source, number)
                    with open(source, "rb") as f:
                        f.seek(offset)
                        self.assertEqual(f.read(4), b"FILE")
                self.assertEqual(vol.overwrite_record(number, 0, b"BAAD"), b"FILE")
                # Still listed (the folder's index is whole), but its record is not read.
                self.assertEqual(sorted(os.listdir(vol.path)), ["heil", "kaputt"])
                with self.assertRaises(OSError) as caught:
                    os.stat(os.path.join(vol.path, "kaputt"))
                self.assertEqual(caught.exception.errno, errno.EIO)
                self.assertEqual(os.stat(os.path.join(vol.path, "heil")).st_size, 10)
                with vol.unmounted() as source:
                    self.assertIsNone(ntfsinfo.find(source, inode=number))

    def test_dos_name_refused_on_hard_linked_file(self):
        vol = use(self, NtfsVolume())
        tree.fill(vol.path, [{"file": "a", "size": 1}, {"link": "b", "to": "a"}])
        with self.assertRaises(OSError) as caught:
            tree.fill(vol.path, [{"dos_name": "a", "short": "A"}])
        self.assertEqual(caught.exception.errno, errno.EMLINK)

    def test_malformed_buffers(self):
        vol = use(self, NtfsVolume())
        taken = {
            "print_past_end": tree.mount_point_buffer("\\??\\C:\\x", "C:\\x", print_offset=200),
            "odd_length": tree.mount_point_buffer("\\??\\C:\\x", "C:\\x", sub_length=3),
            "no_terminators": tree.symlink_buffer("a", "b", terminators=False),
        }
        entries = [{"reparse_raw": name, "buffer": buf, "dir": name != "no_terminators"}
                   for name, buf in taken.items()]
        result = tree.fill(vol.path, entries, volume=vol)
        self.assertTrue(result.remounted)
        for name, buf in taken.items():
            self.assertEqual(tree.read_reparse(os.path.join(vol.path, name)), buf)
        # What ntfs-3g refuses outright.
        refused = [
            ("sub_past_end", tree.mount_point_buffer("\\??\\C:\\x", "C:\\x", sub_length=200), True),
            ("long_length", tree.reparse_buffer(0x80000017, b"abcd", data_length=10), False),
            ("guid_counted", tree.reparse_buffer(0x1234, b"abcd", data_length=20), False),
            ("junction_on_file", tree.mount_point_buffer("\\??\\C:\\x", "C:\\x"), False),
        ]
        for name, buf, is_dir in refused:
            with self.subTest(name):
                with self.assertRaises(OSError) as caught:
                    tree.fill(vol.path, [{"reparse_raw": name, "buffer": buf, "dir": is_dir}])
                self.assertEqual(caught.exception.errno, errno.EINVAL)


class CleanupTest(unittest.TestCase):

    def _assert_gone(self, work_dir, image, path):
        self.assertFalse(volumes.is_mounted(path))
        self.assertFalse(os.path.exists(image))
        self.assertFalse(os.path.exists(work_dir))

    @volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
    def test_ntfs_cleanup_after_exception(self):
        seen = {}
        with self.assertRaises(ZeroDivisionError):
            with NtfsVolume() as vol:
                seen.update(work=vol.work_dir, image=vol.image, path=vol.path)
                daemon = vol._daemon
                tree.fill(vol.path, [{"file": "x", "size": 10}])
                self.assertTrue(volumes.is_mounted(vol.path))
                1 / 0
        self._assert_gone(seen["work"], seen["image"], seen["path"])
        self.assertIsNotNone(daemon.poll())

    @volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
    def test_ext4_cleanup_after_exception(self):
        seen = {}
        with self.assertRaises(RuntimeError):
            with Ext4Volume() as vol:
                seen.update(work=vol.work_dir, image=vol.image, path=vol.path,
                            loop=vol.loop_device)
                raise RuntimeError("inside")
        self._assert_gone(seen["work"], seen["image"], seen["path"])
        self.assertTrue(seen["loop"].startswith("/dev/loop"))
        self.assertNotEqual(_loop_backing(seen["loop"]), seen["image"])

    @volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
    def test_busy_mount_is_unmounted_lazily(self):
        vol = Ext4Volume().start()
        try:
            holder = open(os.path.join(vol.path, "held"), "wb")
            work, image, path = vol.work_dir, vol.image, vol.path
            vol.close()
            self.assertFalse(volumes.is_mounted(path))
            holder.close()
            self.assertFalse(os.path.exists(image))
            self.assertFalse(os.path.exists(work))
        finally:
            vol.close()

    @volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
    def test_failed_start_leaves_nothing(self):
        vol = NtfsVolume(cluster=3000)      # mkntfs refuses a cluster size that is no power of 2
        with self.assertRaises(RuntimeError):
            vol.start()
        self.assertFalse(os.path.exists(vol.work_dir))

    @volumes.skip_unless_root_and()
    def test_class_cleanup_runs(self):
        seen = {}

        class Inner(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                cls.mnt = use(cls, TmpfsMount(tempfile.mkdtemp(prefix="dirometer-inner-") + "/m"))
                seen["path"] = cls.mnt.path

            def test_mounted(self):
                self.assertTrue(volumes.is_mounted(self.mnt.path))

        outcome = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromTestCase(Inner).run(outcome)
        self.assertTrue(outcome.wasSuccessful(), outcome.failures + outcome.errors)
        self.assertEqual(outcome.testsRun, 1)
        self.assertFalse(volumes.is_mounted(seen["path"]))
        self.assertFalse(os.path.exists(seen["path"]))
        os.rmdir(os.path.dirname(seen["path"]))


@volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
class Ext4Test(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, Ext4Volume(size_mb=64, block=1024))

    def test_block_size_is_frsize(self):
        self.assertEqual(os.statvfs(self.vol.path).f_frsize, 1024)

    def test_tree_on_ext4(self):
        root = os.path.join(self.vol.path, "t")
        result = tree.fill(root, [
            {"file": "a", "size": 3000},
            {"link": "b", "to": "a"},
            {"file": "sp", "size": 100, "sparse_size": GIB},
            {"stream": "a", "name": "info", "size": 20},
            {"symlink": "s", "to": "a"},
            {"fifo": "p"},
        ])
        self.assertFalse(result.needs_remount)
        self.assertEqual(os.stat(os.path.join(root, "a")).st_nlink, 2)
        st = os.stat(os.path.join(root, "sp"))
        self.assertEqual(st.st_size, GIB)
        self.assertLess(st.st_blocks * 512, 64 * 1024)
        self.assertEqual(len(os.getxattr(os.path.join(root, "a"), "user.info")), 20)
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(root, "p")).st_mode))
        self.assertFalse(tree.is_ntfs3g(root))

    def test_tmpfs_below_root(self):
        where = os.path.join(self.vol.path, "root", "mnt")
        os.makedirs(os.path.dirname(where), exist_ok=True)
        with TmpfsMount(where) as mnt:
            self.assertTrue(volumes.is_mounted(where))
            self.assertNotEqual(os.stat(where).st_dev, os.stat(os.path.dirname(where)).st_dev)
            self.assertEqual(mnt.path, where)
        self.assertFalse(os.path.exists(where))

    def test_unreadable_folder_for_other_user(self):
        root = os.path.join(self.vol.path, "perm")
        tree.fill(root, [{"dir": "open"}, {"file": "closed/x", "size": 1},
                         {"chmod": "closed", "mode": 0o000}])
        listing = "import os,sys; print(os.listdir(sys.argv[1]))"
        for name, want in (("open", 0), ("closed", 1)):
            with self.subTest(name):
                status, _, err = dirorun.run(["-c", listing, os.path.join(root, name)],
                                             user="nobody", program=sys.executable)
                self.assertEqual(status, want, err)
                if want:
                    self.assertIn(b"PermissionError", err)

    def test_remount_read_only(self):
        vol = use(self, Ext4Volume(size_mb=16))
        vol.remount(read_only=True)
        with self.assertRaises(OSError) as caught:
            open(os.path.join(vol.path, "x"), "wb")
        self.assertEqual(caught.exception.errno, errno.EROFS)


class BuffersTest(unittest.TestCase):
    """The raw builders, against layouts written out by hand."""

    def test_junction_bytes(self):
        buf = tree.mount_point_buffer("\\??\\C:\\D", "C:\\D")
        sub = "\\??\\C:\\D".encode("utf-16-le")
        prn = "C:\\D".encode("utf-16-le")
        expected = (struct.pack("<IHH", 0xA0000003, 8 + len(sub) + len(prn) + 4, 0)
                    + struct.pack("<HHHH", 0, len(sub), len(sub) + 2, len(prn))
                    + sub + b"\0\0" + prn + b"\0\0")
        self.assertEqual(buf, expected)

    def test_symlink_flags(self):
        self.assertEqual(_u32(tree.symlink_buffer("a", "a", relative=True), 16), 1)
        self.assertEqual(_u32(tree.symlink_buffer("a", "a"), 16), 0)
        self.assertEqual(len(tree.symlink_buffer("a", "b")), 20 + 2 + 2 + 2 + 2)

    def test_guid_only_for_third_party_tags(self):
        self.assertEqual(len(tree.reparse_buffer(0x80000017, b"xy")), 8 + 2)
        self.assertEqual(len(tree.reparse_buffer(0x00000017, b"xy")), 8 + 16 + 2)
        self.assertEqual(_u16(tree.reparse_buffer(0x00000017, b"xy"), 4), 2)

    def test_malformed_overrides(self):
        buf = tree.reparse_buffer(0xA0000003, b"", data_length=100)
        self.assertEqual(len(buf), 8)
        self.assertEqual(_u16(buf, 4), 100)
        no_term = tree.mount_point_buffer("ab", "c", terminators=False)
        self.assertEqual(len(no_term), 16 + 6)


class RunnerTest(unittest.TestCase):

    def test_parse_summary(self):
        out = ("\nDirometer v1.1 - Zeigt die wahre Größe von Ordnern an.\nx\ny\n\n"
               "C:\\Daten: 1000 Bytes\n"
               " \nBrutto:\n\t1 Dateien, 2 Ordner\n\t1000 Bytes (1.000 Bytes)\n"
               "Alternate Data Streams:\n\t1 Streams in 1 Dateien und 0 Ordnern\n"
               "\t20 Bytes (20 Bytes)\n"
               "Total:\n\t2 Dateien und Streams, 2 Ordner\n\t1020 Bytes (1.020 Bytes)\n"
               "\tInklusive Cluster-Verschnitt: 8,00 KB (8.192 Bytes)\n\n").encode()
        s = dirorun.parse_summary(out)
        self.assertEqual(s.order, ["Brutto", "Alternate Data Streams", "Total"])
        self.assertEqual(s.integers_of("Brutto"), [1, 2])
        self.assertEqual(s.bytes_of("Total"), [1020, 8192])
        self.assertEqual(s.raw[0], " ")
        self.assertIn("C:\\Daten: 1000 Bytes", s.before)
        self.assertEqual(s.after, ["", ""])
        self.assertTrue(s.line_with("Total", "Inklusive").endswith("(8.192 Bytes)"))
        with self.assertRaises(ValueError):
            dirorun.parse_summary(b"no summary here\n")

    def test_run_as_nobody(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to change user")
        status, out, err = dirorun.run(["-c", "import os; print(os.getuid(), os.getgid(), os.getgroups())"],
                                       user="nobody", program=sys.executable)
        self.assertEqual(status, 0, err)
        uid, gid, groups = out.decode().split(" ", 2)
        self.assertEqual((int(uid), int(gid)), (65534, 65534))
        self.assertNotIn("0", groups.strip("[]\n").split(", "))

    def test_run_as_nobody_from_a_folder_only_its_owner_may_enter(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to change user")
        # A clone in root's home (mode 700): nobody may not read the binary there (setpriv
        # still holds root's capabilities when it starts a program, but Wine opens its
        # program as a file, as nobody).
        private = tempfile.mkdtemp(prefix="dirometer-private-")
        self.addCleanup(shutil.rmtree, private, True)
        os.chmod(private, 0o700)
        program = os.path.join(private, "dirometer")
        shutil.copy2(dirorun.binary(), program)
        self.assertNotEqual(0, subprocess.run(dirorun.as_user_prefix("nobody") + ["test", "-r", program]).returncode)
        copy = dirorun.runnable_by("nobody", program)
        self.assertNotEqual(program, copy)
        self.assertEqual(0, subprocess.run(dirorun.as_user_prefix("nobody") + ["test", "-r", copy]).returncode)
        status, out, err = dirorun.run(["-?"], user="nobody", program=copy)
        self.assertEqual((0, b""), (status, err))
        self.assertIn(b"Dirometer v", out)
        # A program that nobody may read is used where it is.
        self.assertEqual(copy, dirorun.runnable_by("nobody", copy))

    def test_run_has_no_console_and_passes_bytes(self):
        script = ("import os,sys\n"
                  "try:\n    os.open('/dev/tty', os.O_RDWR); print('tty')\n"
                  "except OSError: print('notty')\n"
                  "sys.stdout.buffer.write(os.fsencode(sys.argv[1])); sys.stderr.write('E')\n")
        status, out, err = dirorun.run(["-c", script, b"\xff name"], program=sys.executable)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"notty\n\xff name")
        self.assertEqual(err, b"E")
        status, out, err = dirorun.run(["-c", "import sys; sys.exit(3)"], program=sys.executable,
                                       env={"X": "1"})
        self.assertEqual(status, 3)

    def test_timeout_fails(self):
        with self.assertRaises(AssertionError):
            dirorun.run(["-c", "import time; time.sleep(30)"], program=sys.executable, timeout=1)

    @unittest.skipUnless(volumes.which("tmux"), "tmux is not installed")
    def test_tmux_session(self):
        with dirorun.TmuxSession(["sh", "-c", "printf 'ready\\n'; read k; echo \"got $k\"; exit 4"],
                                 width=80, height=24) as t:
            t.wait_for("ready")
            t.send_keys("abc", "Enter")
            screen = t.wait_for("got abc")
            self.assertEqual(t.wait_until_ended(), 4)
            self.assertEqual(len(t.capture().split("\n")), 24 + 1)
            self.assertIn("got abc", screen)
        self.assertFalse(os.path.exists(t.socket))


if __name__ == "__main__":
    unittest.main()
