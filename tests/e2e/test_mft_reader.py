"""The MFT records read from an ntfs-3g volume: only from the very image that ntfs-3g
holds, never from what its source name leads to later, and never with figures that a
sound volume cannot have."""

import errno
import os
import re
import shutil
import struct
import subprocess
import unittest

import dirorun
import tree
import volumes
from expected import after_banner, expected_summary
from sizes import clusters
from volumes import NtfsVolume, use

USER = "nobody"
FORGED_STREAM_SIZE = (1 << 60) + 65536


def ntfsinfo(image, path):
    """What ntfsinfo -v tells of a file of an unmounted image."""
    proc = subprocess.run([volumes.which("ntfsinfo"), "-F", path, "-v", image], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True)
    return proc.stdout.decode(errors="replace")


def stream_size(info, name):
    """The data size of the named stream in what ntfsinfo -v printed."""
    part = info.split("Attribute name:\t\t '%s'" % name, 1)[1]
    return int(re.search(r"Data size:\s+(\d+)", part).group(1))


def hard_links(info):
    return int(re.search(r"Number of Hard Links:\s+(\d+)", info).group(1))


def forge(image, records):
    """Changes MFT records of an unmounted image in place: every $FILE_NAME of them becomes
    a DOS-only name, and every named $DATA attribute says FORGED_STREAM_SIZE bytes."""
    with open(image, "r+b") as f:
        boot = f.read(512)
        sector = struct.unpack_from("<H", boot, 0x0B)[0]
        cluster = sector * boot[0x0D]
        mft = struct.unpack_from("<Q", boot, 0x30)[0] * cluster
        per_record = struct.unpack_from("<b", boot, 0x40)[0]
        size = 1 << -per_record if per_record < 0 else per_record * cluster
        for number in records:
            f.seek(mft + number * size)
            record = bytearray(f.read(size))
            assert record[:4] == b"FILE", number
            patched = []
            at = struct.unpack_from("<H", record, 0x14)[0]
            while struct.unpack_from("<I", record, at)[0] != 0xFFFFFFFF:
                kind, length = struct.unpack_from("<II", record, at)
                if kind == 0x30:
                    offset = at + struct.unpack_from("<H", record, at + 0x14)[0] + 0x41
                    record[offset] = 2
                    patched.append((offset, 1))
                elif kind == 0x80 and record[at + 9] > 0 and record[at + 8] == 1:
                    struct.pack_into("<Q", record, at + 0x30, FORGED_STREAM_SIZE)
                    patched.append((at + 0x30, 8))
                at += length
            # The last two bytes of each sector hold the record's check value.
            for offset, width in patched:
                assert all((offset + i) % sector < sector - 2 for i in range(width)), offset
            f.seek(mft + number * size)
            f.write(record)


@volumes.skip_unless_root_and(*(volumes.NTFS_REQUIREMENTS + ("ntfsinfo", "strace")))
class MftSourceTest(unittest.TestCase):
    """A file with three names (only the record tells that none is a short name) and a
    stream larger than an extended attribute can tell."""

    def setUp(self):
        self.vol = use(self, NtfsVolume())
        self.root = os.path.join(self.vol.path, "Daten")
        tree.fill(self.vol.path, [
            {"file": "Daten/h", "size": 3000},
            {"link": "Daten/h2", "to": "Daten/h"},
            {"link": "Daten/h3", "to": "Daten/h"},
            {"file": "Daten/big.bin", "size": 2000},
        ])
        self.vol.remount(streams="windows")
        with open(os.path.join(self.root, "big.bin") + ":gross", "wb") as f:
            f.write(b"g" * 200000)
        self.records = [os.lstat(os.path.join(self.root, name)).st_ino for name in ("h", "big.bin")]
        self.vol._unmount(lazy_fallback=False)
        self.links = hard_links(ntfsinfo(self.vol.image, "/Daten/h"))
        self.gross = stream_size(ntfsinfo(self.vol.image, "/Daten/big.bin"), "gross")
        self.forged = os.path.join(self.vol.work_dir, "forged.img")
        shutil.copyfile(self.vol.image, self.forged)
        forge(self.forged, self.records)
        self.assertEqual(FORGED_STREAM_SIZE, stream_size(ntfsinfo(self.forged, "/Daten/big.bin"), "gross"))

    def expected(self, gross):
        c = lambda size: clusters(size, 4096)
        return expected_summary(files=4, folders=1, gross=self.links * 3000 + 2000,
                                hard=(self.links - 1, (self.links - 1) * 3000), streams=(1, 1, 0, gross),
                                total_files=3, total_folders=1, total=3000 + 2000 + gross,
                                slack=c(3000) + c(2000) + c(gross))

    def unknown_stream_size(self, status, out, err):
        """The walk learnt nothing from the volume: the file keeps its three links, the
        stream what ntfs-3g tells of it (64 KiB, and that its size is not known)."""
        stream = os.path.join(self.root, "big.bin") + ":gross:$DATA"
        self.assertEqual((0, "*** %s: %s\n" % (stream, os.strerror(errno.EOVERFLOW))), (status, dirorun.text(err)))
        self.assertEqual(self.expected(65536), after_banner(out))

    def test_source_replaced_by_the_mounting_user(self):
        # The image lies in a folder of the user, who swaps its name after the mount: the
        # walk opens nothing by that name and takes no figure from what it leads to.
        secret = os.path.join(self.vol.work_dir, "secret")
        with open(secret, "w") as f:
            f.write("root only\n")
        os.chmod(secret, 0o600)
        image = self.vol.image
        moved = image + ".old"
        prefix = dirorun.as_user_prefix(USER)
        uid, gid = dirorun._user_ids(USER)
        # Before: the volume's own records give the stream's size.
        self.vol._mount(read_only=False)
        status, out, err = dirorun.run(["-x", self.root], env={"LANG": "C"})
        self.vol._unmount(lazy_fallback=False)
        self.assertEqual((0, ""), (status, dirorun.text(err)))
        self.assertEqual(self.expected(self.gross), after_banner(out))
        for case, swap in (("renamed over", ["mv", "-f", self.forged, image]),
                           ("link to forged", ["ln", "-s", self.forged, image]),
                           ("link to secret", ["ln", "-s", secret, image])):
            with self.subTest(case=case):
                if os.path.exists(moved):
                    os.rename(moved, image)
                if not os.path.exists(self.forged):
                    shutil.copyfile(image, self.forged)
                    forge(self.forged, self.records)
                os.chown(self.vol.work_dir, uid, gid)
                os.chown(self.forged, uid, gid)
                self.vol._mount(read_only=False)
                subprocess.run(prefix + ["mv", image, moved], check=True)
                subprocess.run(prefix + swap, check=True)
                trace = os.path.join(self.vol.work_dir, "trace")
                argv = ["-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace, dirorun.binary(), "-x",
                        self.root]
                # A leak check cannot stop the threads of a traced process.
                leaks_off = (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
                status, out, err = dirorun.run(argv, program=volumes.which("strace"),
                                               env={"LANG": "C", "ASAN_OPTIONS": leaks_off})
                self.vol._unmount(lazy_fallback=False)
                if os.path.islink(image):
                    os.unlink(image)
                self.unknown_stream_size(status, out, err)
                with open(trace) as f:
                    opened = [line for line in f if image in line or self.forged in line or secret in line]
                self.assertEqual([], opened)

    def test_records_that_no_sound_volume_holds(self):
        # Mounted as it is: three DOS-only names and a stream larger than the volume are
        # not believed.
        os.replace(self.forged, self.vol.image)
        self.vol._mount(read_only=False)
        self.unknown_stream_size(*dirorun.run(["-x", self.root], env={"LANG": "C"}))

if __name__ == "__main__":
    unittest.main()
