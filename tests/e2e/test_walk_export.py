"""The export of -o:<Datei>: the real ncdu and gdu open it and show the report's totals
(on ext4 and on NTFS with every special case), a multiply-linked file counted once and
named streams present; a JSON reader gets back names with newlines, quotes and invalid
UTF-8; the report stays as it is; a walk of 100,000 files needs no more memory with it."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import dirorun
import special_trees
import tree
import volumes
from dirorun import TmuxSession, parse_summary
from volumes import Ext4Volume, NtfsVolume, use

# gdu gives every folder it imports 4096 bytes of its own, in both of its sizes, in place of
# what the export says of the folder itself (its named streams).
GDU_FOLDER_BYTES = 4096


def digits(text):
    return int(re.sub(r"[^0-9]", "", text))


def ncdu_figures(export, item):
    """What ncdu shows for an export: (items below the top, disk usage and apparent size
    in bytes of the entry named item at the top, from its info window)."""
    with TmuxSession(["ncdu", "-f", export], width=120, height=30) as session:
        screen = session.wait_for("Total disk usage:")
        items = digits(re.search(r"Items:\s*([0-9.,]+)", screen).group(1))
        if item not in screen:
            raise AssertionError("ncdu shows no %r:\n%s" % (item, screen))
        session.send_keys("i")
        info = session.wait_for("Apparent size:")
        disk = digits(re.search(r"Disk usage:[^(]*\(([0-9.,\s]+) B\)", info).group(1))
        apparent = digits(re.search(r"Apparent size:[^(]*\(([0-9.,\s]+) B\)", info).group(1))
        session.send_keys("q")
    return items, disk, apparent


def gdu_total(export, apparent):
    """gdu's total of an export in bytes (its non-interactive summary)."""
    argv = ["gdu", "-f", export, "-n", "-s", "--no-prefix", "-p"] + (["-a"] if apparent else [])
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)
    if proc.returncode != 0:
        raise AssertionError("gdu failed: %s" % proc.stderr.decode(errors="replace"))
    return int(proc.stdout.split()[0])


def folder_objects(folder):
    """The objects of every folder of an export's folder array, its own first."""
    yield folder[0]
    for child in folder[1:]:
        if isinstance(child, list):
            yield from folder_objects(child)


def entries(folder):
    """The entries of an exported folder array (its object first): (object, children)."""
    return folder[0], folder[1:]


def find(folder, *names):
    """The exported entry at the path of names below folder (an array for a folder)."""
    for name in names:
        _, children = entries(folder)
        for child in children:
            child_name = child[0]["name"] if isinstance(child, list) else child["name"]
            if child_name == name:
                folder = child
                break
        else:
            raise AssertionError("no %r in %r" % (name, folder[0]))
    return folder


class ExportChecks:
    """Runs the program on a folder W that holds one folder T with -o and compares the
    report with the export and with what ncdu and gdu show of it."""

    def export_walk(self, walked, args=()):
        export = os.path.join(self.scratch, "walk.json")
        status, out, err = dirorun.run(list(args) + ["-o:" + export, walked])
        self.assertEqual(0, status, dirorun.text(out) + dirorun.text(err))
        plain_status, plain, _ = dirorun.run(list(args) + [walked])
        self.assertEqual(0, plain_status)
        # The report is the same with the export as without it.
        self.assertEqual(dirorun.text(plain), dirorun.text(out))
        with open(export, "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
        return export, data, parse_summary(out)

    def expected_figures(self, summary):
        """(items, disk usage, apparent size) from the report: every name and folder below
        the root; the size including cluster slack; the total with compressed and sparse
        files at their logical sizes."""
        files, folders = dirorun.integers(summary["Brutto"][0])
        total, slack = summary.bytes_of("Total")
        apparent = total
        if "Komprimiert" in summary:
            logical, on_disk = summary.bytes_of("Komprimiert")
            apparent += logical - on_disk
        if "Sparse Files" in summary:
            logical, on_disk = summary.bytes_of("Sparse Files")
            apparent += logical - on_disk
        return files + folders - 1, slack, apparent

    def check_viewers(self, export, data, summary):
        items, disk, apparent = self.expected_figures(summary)
        shown = ncdu_figures(export, "T")
        self.assertEqual((items, disk, apparent), shown)
        folders = list(folder_objects(data[3]))
        self.assertEqual(dirorun.integers(summary["Total"][0])[1], len(folders))
        own_disk = sum(folder["dsize"] for folder in folders)
        own_apparent = sum(folder["asize"] for folder in folders)
        self.assertEqual(disk - own_disk + GDU_FOLDER_BYTES * len(folders), gdu_total(export, apparent=False))
        self.assertEqual(apparent - own_apparent + GDU_FOLDER_BYTES * len(folders),
                         gdu_total(export, apparent=True))


@volumes.skip_unless_root_and(*volumes.EXT4_REQUIREMENTS)
class Ext4ExportTest(unittest.TestCase, ExportChecks):
    def setUp(self):
        self.vol = use(self, Ext4Volume(block=1024))
        self.scratch = tempfile.mkdtemp(prefix="dirometer-export-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.walked = os.path.join(self.vol.path, "W")
        top = os.path.join(self.walked, "T")
        tree.fill(top, [
            {"file": "a.txt", "size": 1000},
            {"stream": "a.txt", "name": "info", "size": 20},
            {"stream": "a.txt", "name": "more", "size": 300},
            {"dir": "Sub"},
            {"stream": "Sub", "name": "on-folder", "size": 7},
            {"file": "Sub/linked", "size": 5000},
            {"link": "linked-again", "to": "Sub/linked"},
            {"file": "sparse", "size": 10, "sparse_size": 1 << 20},
            {"symlink": "to-a", "to": "a.txt"},
            {"dir": "empty"},
        ] + [{"file": "many/f%02d" % i, "size": i * 13} for i in range(30)])
        self.odd = [b"new\nline", b'quote"and\\back', b"bad-\xff\xfe-utf8", "änderung".encode()]
        for name in self.odd:
            with open(os.path.join(os.fsencode(top), name), "wb") as f:
                f.write(b"o" * len(name))

    def test_viewers_show_the_report_totals(self):
        export, data, summary = self.export_walk(self.walked)
        self.assertIn("Hardlinks", summary)
        self.assertIn("Alternate Data Streams", summary)
        self.check_viewers(export, data, summary)

    def test_export_holds_links_streams_and_names(self):
        _, data, _ = self.export_walk(self.walked)
        self.assertEqual(1, data[0])
        self.assertEqual("dirometer", data[2]["progname"])
        root = data[3]
        self.assertEqual(self.walked, root[0]["name"])
        top = find(root, "T")
        # Both names of the linked file carry one identity, so that viewers count it once.
        first, second = find(top, "Sub", "linked"), find(top, "linked-again")
        for entry in (first, second):
            self.assertTrue(entry["hlnkc"])
            self.assertEqual(2, entry["nlink"])
            self.assertEqual((5000, 5120), (entry["asize"], entry["dsize"]))
        stat = os.stat(os.path.join(self.walked, "T", "linked-again"))
        self.assertEqual(stat.st_ino, first["ino"])
        self.assertEqual((first["dev"], first["ino"]), (second["dev"], second["ino"]))
        # Named streams: listed with their file and in its sizes.
        a = find(top, "a.txt")
        self.assertEqual([{"name": "info", "asize": 20, "dsize": 1024}, {"name": "more", "asize": 300, "dsize": 1024}],
                         sorted(a["streams"], key=lambda s: s["name"]))
        self.assertEqual((1320, 3 * 1024), (a["asize"], a["dsize"]))
        sub = find(top, "Sub")[0]
        self.assertEqual((7, 1024), (sub["asize"], sub["dsize"]))
        self.assertEqual([{"name": "on-folder", "asize": 7, "dsize": 1024}], sub["streams"])
        link = find(top, "to-a")
        self.assertTrue(link["notreg"])
        self.assertEqual("0xa000000c", link["reparse_tag"])
        self.assertEqual(1 << 20, find(top, "sparse")["asize"])
        self.assertEqual([], entries(find(top, "empty"))[1])
        # Every name comes back as its bytes.
        names = {child[0]["name"] if isinstance(child, list) else child["name"] for child in entries(top)[1]}
        for name in self.odd:
            self.assertIn(name.decode("utf-8", "surrogateescape"), names)

    def test_several_roots_hang_below_one_folder(self):
        other = os.path.join(self.scratch, "other")
        os.mkdir(other)
        with open(os.path.join(other, "x"), "wb") as f:
            f.write(b"x" * 10)
        export = os.path.join(self.scratch, "two.json")
        status, out, err = dirorun.run(["-o:" + export, self.walked, other])
        self.assertEqual(0, status, dirorun.text(err))
        with open(export, "rb") as f:
            data = json.load(f)
        top, children = entries(data[3])
        self.assertEqual(self.walked + " + " + other, top["name"])
        self.assertEqual([self.walked, other], [child[0]["name"] for child in children])
        self.assertEqual(10, find(data[3], other, "x")["asize"])

    def test_unreadable_folder_and_file_name_case(self):
        os.makedirs(os.path.join(self.walked, "T", "closed", "inner"))
        os.chmod(os.path.join(self.walked, "T", "closed"), 0o000)
        self.addCleanup(os.chmod, os.path.join(self.walked, "T", "closed"), 0o755)
        os.chmod(self.scratch, 0o777)
        export = os.path.join(self.scratch, "Mixed-Case.JSON")
        status, out, err = dirorun.run(["-q", "-o:" + export, self.walked], user="nobody")
        self.assertEqual(0, status, dirorun.text(err))
        with open(export, "rb") as f:
            data = json.load(f)
        closed, children = entries(find(data[3], "T", "closed"))
        self.assertTrue(closed["read_error"])
        self.assertEqual([], children)
        self.assertNotIn("read_error", find(data[3], "T")[0])

    def test_file_that_cannot_be_made(self):
        missing = os.path.join(self.scratch, "no-such-folder", "walk.json")
        status, out, err = dirorun.run(["-o:" + missing, self.walked])
        self.assertEqual(1, status)
        self.assertRegex(dirorun.text(err), r"^\*\*\* %s: .+\n$" % re.escape(missing))
        self.assertNotIn("Brutto", dirorun.text(out))
        for word in ("-o:", "-O:"):
            status, out, _ = dirorun.run([word, self.walked])
            self.assertEqual(1, status)
            self.assertIn("Syntaxfehler\n", dirorun.text(out))


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class NtfsExportTest(unittest.TestCase, ExportChecks):
    def setUp(self):
        self.vol = use(self, NtfsVolume(cluster=4096))
        self.scratch = tempfile.mkdtemp(prefix="dirometer-export-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        tree.fill(self.vol.path, [
            {"file": "W/T/plain.txt", "size": 5000},
            {"file": "W/T/sparse.bin", "size": 0, "sparse_size": 1 << 20},
            {"compressed_dir": "W/T/packed"},
            {"file": "W/T/packed/zeros.bin", "size": 200000, "zeros": True},
            {"file": "W/T/linked.txt", "size": 700},
            {"link": "W/T/sub/linked-again.txt", "to": "W/T/linked.txt"},
            {"stream": "W/T/plain.txt", "name": "small", "size": 10},
            {"stream": "W/T/plain.txt", "name": "large", "size": 60000},
            {"stream": "W/T/sub", "name": "on-folder", "size": 33},
            {"junction": "W/T/J", "print": special_trees.JUNCTION_PRINT, "substitute": special_trees.JUNCTION_SUB},
            {"ntfs_symlink": "W/T/L", "print": "..\\x", "substitute": "..\\x", "relative": True},
            {"reparse": "W/T/cloud.txt", "tag": 0x9000001A, "data": b"placeholder"},
        ] + [{"file": "W/T/many/f%03d" % i, "size": i * 11} for i in range(60)], volume=self.vol)
        self.walked = os.path.join(self.vol.path, "W")

    def test_viewers_show_the_report_totals(self):
        export, data, summary = self.export_walk(self.walked, ["-s:2"])
        for block in ("Hardlinks", "Komprimiert", "Sparse Files", "Alternate Data Streams", "Symlinks/Junctions"):
            self.assertIn(block, summary)
        self.check_viewers(export, data, summary)
        top = find(data[3], "T")
        junction = find(top, "J")
        self.assertEqual((True, "0xa0000003", 0), (junction["notreg"], junction["reparse_tag"], junction["dsize"]))
        self.assertTrue(find(top, "L")["notreg"])
        cloud = find(top, "cloud.txt")
        self.assertNotIn("notreg", cloud)
        self.assertEqual("0x9000001a", cloud["reparse_tag"])
        packed = find(top, "packed", "zeros.bin")
        self.assertEqual(200000, packed["asize"])
        self.assertLess(packed["dsize"], 200000)
        self.assertEqual(["large", "small"], sorted(s["name"] for s in find(top, "plain.txt")["streams"]))
        first, second = find(top, "linked.txt"), find(top, "sub", "linked-again.txt")
        self.assertEqual((first["dev"], first["ino"], 2), (second["dev"], second["ino"], second["nlink"]))


@unittest.skipIf(dirorun.sanitized(), "a sanitized build's resident set says nothing of the program's needs")
class ExportMemoryTest(unittest.TestCase):
    FILES = 100000

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dirometer-export-memory-")
        self.addCleanup(shutil.rmtree, self.root, True)
        for folder in range(self.FILES // 1000):
            path = os.path.join(self.root, "d%03d" % folder)
            os.mkdir(path)
            for i in range(1000):
                open(os.path.join(path, "file-with-a-longer-name-%04d" % i), "wb").close()

    def test_peak_memory_stays_flat(self):
        export = os.path.join(self.root + "-walk.json")
        self.addCleanup(lambda: os.path.exists(export) and os.unlink(export))
        peaks = {}
        for label, args in (("plain", []), ("export", ["-o:" + export])):
            status, out, err, peak = dirorun.run_measured(["-q"] + args + [self.root])
            self.assertEqual(0, status, dirorun.text(err))
            peaks[label] = peak
        with open(export, "rb") as f:
            data = json.load(f)
        self.assertEqual(self.FILES // 1000, len(data[3]) - 1)
        self.assertLessEqual(peaks["export"], peaks["plain"] * 1.10, peaks)


if __name__ == "__main__":
    unittest.main()
