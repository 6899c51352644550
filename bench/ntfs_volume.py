"""The NTFS trees of the walk benchmark: images on disk, mounted with ntfs-3g.

Each tree is an NTFS image, BENCH_DIR/images/NAME.img, made once by mkntfs and filled through
a read-write ntfs-3g mount with the mixed tree's generator (SCALE times over), plus folders
marked compressed whose new files ntfs-3g compresses, and a folder of what Windows leaves
(short names, reparse points, object identifiers). Named streams are user.* attributes
(streams_interface=xattr), so the generator's extended attributes become alternate data
streams; its symbolic links become reparse points. The stamp beside the image (NAME.img.stamp)
is written last and holds the census; an image without a valid stamp is made again.

For the walk the image is mounted read-only at BENCH_DIR/mnt/NAME, as a volume only read is;
a cold mount is unmounted, the page cache dropped and the image mounted again.
"""

import json
import os
import subprocess
import sys
import time

import cold_image
import trees

# The test suite's makers of what ntfs-3g writes only on request (reparse buffers, short names).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "e2e"))
import tree  # noqa: E402

# Raise when what an image holds changes: older images are then made again.
IMAGE_VERSION = 2

# name: how many times the mixed tree (about 100,000 files each)
SCALES = {"ntfs100k": 1, "ntfs1m": 10}
DESCRIPTIONS = {"ntfs100k": "NTFS volume of 100,000 files",
                "ntfs1m": "NTFS volume of 1,000,000 files"}

# Windows attribute of a folder whose new files ntfs-3g writes compressed.
_COMPRESSED_FOLDER = 0x800
_COMPRESSED_FILES = 300
# One folder in this many is marked compressed before it is filled.
_COMPRESSED_EVERY = 97
MOUNT_OPTIONS = "streams_interface=xattr"
# A compact file's reparse tag (Windows Overlay Filter).
_WOF_TAG = 0x80000017


def _run(*argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True).stdout.strip()


def _mounted(path):
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as table:
        return any(line.split(" ")[4] == path for line in table)


def _mark_compressed(path):
    os.setxattr(path, "system.ntfs_attrib_be", _COMPRESSED_FOLDER.to_bytes(4, "big"))


def _add_windows_traces(root, scale):
    """What a volume that Windows has used holds and ntfs-3g makes only on request: short
    names, symbolic links and junctions as reparse points, data reparse points (compact
    files, which ntfs-3g cannot read without its plugin), object identifiers. SCALE times
    500 files with short names and a few hundred of the others."""
    folder = os.path.join(root, "Windows-Spuren")
    os.mkdir(folder)
    names = []
    for index in range(500 * scale):
        path = os.path.join(folder, "Langer Dateiname Nummer %06d.txt" % index)
        with open(path, "wb") as out:
            out.write(b"x" * (index % 3000))
        os.setxattr(path, tree.DOS_NAME_XATTR, b"L%07d.TXT" % index)
        names.append(os.path.basename(path))
        if index % 10 == 0:
            os.setxattr(path, tree.OBJECT_ID_XATTR, index.to_bytes(16, "little"))
    for index in range(100 * scale):
        link = os.path.join(folder, "verknuepfung_%05d" % index)
        open(link, "wb").close()
        target = names[index * 5 % len(names)]
        tree.write_reparse(link, tree.symlink_buffer(target, target, relative=True))
    for index in range(20 * scale):
        junction = os.path.join(folder, "abzweig_%04d" % index)
        os.mkdir(junction)
        target = "C:\\Daten\\%d" % index
        tree.write_reparse(junction, tree.mount_point_buffer("\\??\\" + target, target))
    for index in range(10 * scale):
        packed = os.path.join(folder, "kompakt_%04d.dll" % index)
        with open(packed, "wb") as out:
            out.write(b"y" * 100)
        tree.write_reparse(packed, tree.reparse_buffer(_WOF_TAG, bytes(16)))


class NtfsBenchVolume:
    """One NTFS image of the benchmark and its mount point."""

    def __init__(self, bench_dir, name):
        self.name = name
        self.scale = SCALES[name]
        self.image = os.path.join(bench_dir, "images", name + ".img")
        self.mount_point = os.path.join(bench_dir, "mnt", name)
        self._daemon = None

    def _read_stamp(self):
        try:
            with open(self.image + ".stamp", encoding="utf-8") as stamp:
                data = json.load(stamp)
        except (OSError, ValueError):
            return None
        if data.get("version") != IMAGE_VERSION or not os.path.exists(self.image):
            return None
        return data

    def ensure(self, log=print):
        """The mounted volume's root, made first if missing or incomplete: (root, census)."""
        stamp = self._read_stamp()
        if stamp is None:
            stamp = self._make(log)
        self.mount()
        return self.mount_point, stamp["census"]

    def _make(self, log):
        log("making the %s in %s (slow: every file through ntfs-3g) ..."
            % (DESCRIPTIONS[self.name], self.image))
        self.unmount()
        os.makedirs(os.path.dirname(self.image), exist_ok=True)
        for stale in (self.image + ".stamp", self.image):
            if os.path.exists(stale):
                os.unlink(stale)
        # Room for the data (the mixed tree allocates about 0.9 GB), the records (1 KiB a
        # file) and the clusters of small files; the image stays sparse where unused.
        with open(self.image, "wb") as out:
            out.truncate(self.scale * (3 << 30))
        _run("mkntfs", "-F", "-Q", "-q", "-c", "4096", "-L", self.name, self.image)
        started = time.monotonic()
        self.mount(read_only=False)
        try:
            counter = [0]

            def on_folder(path):
                counter[0] += 1
                if counter[0] % _COMPRESSED_EVERY == 0:
                    _mark_compressed(path)

            trees.make_mixed(self.mount_point, scale=self.scale, on_folder=on_folder)
            packed = os.path.join(self.mount_point, "komprimiert")
            os.mkdir(packed)
            _mark_compressed(packed)
            for index in range(_COMPRESSED_FILES * self.scale):
                # Text-like content, which NTFS compresses well.
                with open(os.path.join(packed, "text_%06d.txt" % index), "wb") as out:
                    out.write((b"Zeile %d der Datei\n" % index) * (index % 4000 + 1))
            _add_windows_traces(self.mount_point, self.scale)
        finally:
            self.unmount()
        # ntfs-3g shows a new reparse point only after a new mount.
        self.mount()
        try:
            counts = trees.census(self.mount_point)
        finally:
            self.unmount()
        made = time.monotonic() - started
        log("made the %s in %.0f s" % (DESCRIPTIONS[self.name], made))
        stamp = {"version": IMAGE_VERSION, "made": time.time(), "seconds": made,
                 "census": counts}
        with open(self.image + ".stamp.new", "w", encoding="utf-8") as out:
            json.dump(stamp, out)
        os.replace(self.image + ".stamp.new", self.image + ".stamp")
        return stamp

    def mount(self, read_only=True):
        if _mounted(self.mount_point):
            return
        os.makedirs(self.mount_point, exist_ok=True)
        options = MOUNT_OPTIONS + (",ro" if read_only else "") + ",no_detach"
        # Our own child, so that after the unmount we know when it has let go of the image.
        with open(self.image + ".log", "ab") as log:
            self._daemon = subprocess.Popen(
                ["ntfs-3g", "-o", options, self.image, self.mount_point],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        deadline = time.monotonic() + 60
        while not _mounted(self.mount_point):
            if self._daemon.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("ntfs-3g did not mount %s" % self.image)
            time.sleep(0.02)

    def unmount(self):
        if _mounted(self.mount_point):
            _run("umount", self.mount_point)
        if self._daemon is not None:
            self._daemon.wait(120)
            self._daemon = None

    def remount_cold(self):
        """Mounted read-only again with nothing of the image in the page cache."""
        self.unmount()
        cold_image.drop_caches()
        self.mount()
        return self.mount_point

    def detach(self):
        self.unmount()
