"""What an ntfs-3g mount shows differently from the volume's own records: each case as the
mount shows it, against the record as ntfsinfo (or, for a folder's index order, ntfsls) reads
it from the unmounted image."""

import errno
import os
import stat
import subprocess
import unittest

import ntfsinfo
import tree
import volumes
from volumes import NtfsVolume, TmpfsMount, use

# Names whose order by NTFS's collation (upper-cased UTF-16 code units) is not their byte order.
ORDERED_NAMES = ["b", "B2", "a", "_x", "Z", "ä", "É", "A1", "~", "1", "日本", "😀", ".punkt"]
LONE_SURROGATE = b"\xed\xa0\x80einzeln"   # U+D800 written as three bytes
HIDDEN = 0x2
SYSTEM = 0x4
INTERIX_SYMLINK_HEADER = 8   # "IntxLNK\1" before the UTF-16 target
WOF_TAG = 0x80000017


def ntfsls(image, folder):
    """The names of a folder of the unmounted image in the order of its index."""
    done = subprocess.run([volumes.which("ntfsls"), "-a", "-p", folder, image],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, timeout=60)
    return [n for n in done.stdout.decode("utf-8", "surrogateescape").split("\n")
            if n and n not in (".", "..")]


@volumes.skip_unless_root_and(*(volumes.NTFS_REQUIREMENTS + ("ntfsinfo", "ntfsls")))
class MountViewTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.vol = vol = use(cls, NtfsVolume())
        tree.fill(vol.path, [
            {"file": "Langer Dateiname.txt", "size": 10},
            {"dos_name": "Langer Dateiname.txt", "short": "LANGER~1.TXT"},
            {"dir": "ordnung"},
        ] + [{"file": "ordnung/" + name, "size": 1} for name in ORDERED_NAMES] + [
            {"file": "versteckt", "size": 1},
            {"attrib": "versteckt", "set": HIDDEN},
            {"file": "klein", "size": 10},
            {"compressed_dir": "gepackt"},
            {"file": "gepackt/text", "size": 300_000},
            {"file": "lueckenhaft", "size": 5000, "sparse_size": 5 << 20},
            {"symlink": "verweis", "to": "klein"},
            {"fifo": "rohr"},
            {"file": "wof", "size": 3},
            {"reparse": "wof", "tag": WOF_TAG, "data": bytes(16)},
            {"file": "strom", "size": 1},
            {"stream": "strom", "name": "eins", "size": 50},
            {"dir": "darunter"},
            {"file": "darunter/auf_ntfs", "size": 1},
        ], volume=vol)
        fd = os.open(os.fsencode(vol.path) + b"/" + LONE_SURROGATE, os.O_CREAT | os.O_WRONLY)
        os.close(fd)
        cls.shown = {name: os.lstat(os.path.join(vol.path, name)) for name in
                     ("Langer Dateiname.txt", "klein", "gepackt/text", "lueckenhaft", "verweis",
                      "rohr", "wof")}
        cls.root_listing = os.listdir(vol.path)
        cls.order = [e.name for e in os.scandir(os.path.join(vol.path, "ordnung"))]
        with vol.unmounted() as image:
            cls.records = {name: ntfsinfo.read(image, name) for name in cls.shown}
            cls.index_order = ntfsls(image, "/ordnung")
            cls.mft = ntfsinfo.find(image, "$MFT")
            cls.surrogate = ntfsinfo.find(image, os.fsdecode(LONE_SURROGATE))

    def test_a_dos_name_is_not_listed_but_counted_and_found(self):
        record = self.records["Langer Dateiname.txt"]
        self.assertEqual(sorted(ns for ns, _ in record.names), ["DOS", "Win32"])
        self.assertNotIn("LANGER~1.TXT", self.root_listing)
        self.assertEqual(self.shown["Langer Dateiname.txt"].st_nlink, record.links)
        self.assertEqual(record.links, 2)
        self.assertEqual(os.stat(os.path.join(self.vol.path, "LANGER~1.TXT")).st_ino,
                         self.shown["Langer Dateiname.txt"].st_ino)

    def test_system_files_are_in_the_root_but_not_listed(self):
        self.assertIsNotNone(self.mft)
        self.assertFalse([n for n in self.root_listing if n.startswith("$")])
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(self.vol.path, "$MFT")).st_mode))

    def test_a_folder_lists_in_its_index_order_not_in_byte_order(self):
        self.assertEqual(self.order, self.index_order)
        self.assertNotEqual(self.order, sorted(self.order))
        self.assertEqual(sorted(self.order), sorted(ORDERED_NAMES))

    def test_an_unpaired_surrogate_is_shown_as_three_bytes(self):
        self.assertIn(LONE_SURROGATE, os.listdir(os.fsencode(self.vol.path)))
        self.assertIsNotNone(self.surrogate)
        # A name that is no UTF-8 of any UTF-16 cannot be made.
        with self.assertRaises(OSError) as caught:
            os.open(os.fsencode(self.vol.path) + b"/kaputt\xff", os.O_CREAT | os.O_WRONLY)
        self.assertEqual(caught.exception.errno, errno.EILSEQ)

    def test_blocks_are_the_records_figures_but_for_data_in_the_record(self):
        for name in ("gepackt/text", "lueckenhaft"):
            with self.subTest(name):
                data = self.records[name].data
                self.assertFalse(data.resident)
                self.assertEqual(self.shown[name].st_blocks * 512, data.on_disk)
                self.assertLess(data.on_disk, data.size)
        # Data inside the record takes no cluster; the mount shows a block.
        self.assertTrue(self.records["klein"].data.resident)
        self.assertEqual(self.shown["klein"].st_blocks, 1)

    def test_symbolic_links_and_pipes_are_system_files_in_the_record(self):
        link, pipe = self.records["verweis"], self.records["rohr"]
        self.assertTrue(stat.S_ISLNK(self.shown["verweis"].st_mode))
        self.assertIsNone(link.reparse_tag)
        self.assertEqual(link.attributes & SYSTEM, SYSTEM)
        self.assertEqual(link.data.size, INTERIX_SYMLINK_HEADER + 2 * len("klein"))
        self.assertTrue(stat.S_ISFIFO(self.shown["rohr"].st_mode))
        self.assertEqual((pipe.attributes & SYSTEM, pipe.data.size), (SYSTEM, 0))

    def test_a_data_reparse_point_is_shown_as_a_symbolic_link(self):
        record = self.records["wof"]
        self.assertEqual(record.reparse_tag, WOF_TAG)
        self.assertEqual(record.data.size, 3)
        self.assertTrue(stat.S_ISLNK(self.shown["wof"].st_mode))

    def test_folders_count_one_link(self):
        self.assertEqual(os.stat(self.vol.path).st_nlink, 1)
        self.assertEqual(os.stat(os.path.join(self.vol.path, "ordnung")).st_nlink, 1)

    def test_a_file_system_mounted_on_a_folder_hides_the_folders_entries(self):
        folder = os.path.join(self.vol.path, "darunter")
        with TmpfsMount(folder):
            open(os.path.join(folder, "auf_tmpfs"), "w").close()
            self.assertEqual(os.listdir(folder), ["auf_tmpfs"])
            self.assertNotEqual(os.stat(folder).st_dev, os.stat(self.vol.path).st_dev)
            # The record's folder still holds its own entry, which the mount hides.
            self.assertIsNotNone(ntfsinfo.find(self.vol.image, "darunter/auf_ntfs", mounted=True))


@volumes.skip_unless_root_and(*(volumes.NTFS_REQUIREMENTS + ("ntfsinfo",)))
class MountOptionsViewTest(unittest.TestCase):
    """Options that change what the mount shows, not what the records hold."""

    def test_streams_interface_and_hidden_files(self):
        vol = use(self, NtfsVolume())
        tree.fill(vol.path, [{"file": "strom", "size": 1},
                             {"stream": "strom", "name": "eins", "size": 50},
                             {"file": "versteckt", "size": 1},
                             {"attrib": "versteckt", "set": HIDDEN},
                             {"file": ".punkt", "size": 1}])
        with vol.unmounted() as image:
            record = ntfsinfo.read(image, "strom")
            hidden = ntfsinfo.read(image, "versteckt")
            dot = ntfsinfo.read(image, ".punkt")
        self.assertEqual(record.streams["eins"].size, 50)
        self.assertEqual(hidden.attributes & HIDDEN, HIDDEN)
        self.assertEqual(dot.attributes & HIDDEN, 0)
        strom = os.path.join(vol.path, "strom")

        def stream_by_name():
            with open(strom + ":eins", "rb") as f:
                return len(f.read())

        for streams, attributes, by_name in (("xattr", ["user.eins"], None),
                                             ("windows", None, 50),
                                             ("none", None, None)):
            with self.subTest(streams=streams):
                vol.remount(read_only=True, streams=streams)
                if attributes is None:
                    self.assertRaises(OSError, os.listxattr, strom)
                else:
                    self.assertEqual(os.listxattr(strom), attributes)
                if by_name is None:
                    self.assertRaises(FileNotFoundError, stream_by_name)
                else:
                    self.assertEqual(stream_by_name(), by_name)
        # hide_hid_files leaves out what the record marks hidden; a leading dot is no mark.
        for options, listed in (((), {".punkt", "strom", "versteckt"}),
                                (("hide_hid_files",), {".punkt", "strom"}),
                                (("hide_dot_files",), {".punkt", "strom", "versteckt"})):
            with self.subTest(options=options):
                vol.options = options
                vol.remount(read_only=True)
                self.assertEqual(set(os.listdir(vol.path)), listed)
                self.assertTrue(os.path.exists(os.path.join(vol.path, "versteckt")))

    def test_windows_names_refuses_new_names_and_shows_old_ones(self):
        vol = use(self, NtfsVolume())
        names = [b"a:b", b"CON", b"ende."]
        for name in names:
            os.close(os.open(os.fsencode(vol.path) + b"/" + name, os.O_CREAT | os.O_WRONLY))
        vol.options = ("windows_names",)
        vol.remount()
        self.assertEqual(sorted(os.listdir(os.fsencode(vol.path))), sorted(names))
        for name in (b"c:d", b"NUL.txt", b"punkt."):
            with self.subTest(name=name):
                with self.assertRaises(OSError) as caught:
                    os.open(os.fsencode(vol.path) + b"/" + name, os.O_CREAT | os.O_WRONLY)
                self.assertEqual(caught.exception.errno, errno.EINVAL)


if __name__ == "__main__":
    unittest.main()
