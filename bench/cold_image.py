"""A tree's copy in an ext4 image, mounted afresh before every cold run.

The image (BENCH_DIR/images/NAME.img) is made once from the tree (`cp -a`: hard links, symbolic
links, sparse files and extended attributes as they are) and kept with a stamp that names the
tree it was made from. Before each cold run the image is unmounted, the page cache dropped and
the image attached again to a loop device in direct I/O mode, so nothing of it stays cached:
neither the file system's metadata nor the image file's pages on the disk below. A copied tree
(trees.COPIED) is walked warm on its mounted image as well.

The mount points lie in BENCH_MOUNTS (default BENCH_DIR/mnt), which benchmarks run at the same
time on one BENCH_DIR set apart.
"""

import os
import subprocess


def _run(*argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True).stdout.strip()


def _mkfs_ext4(image, size, inodes):
    with open(image, "wb") as out:
        out.truncate(size)
    # Tables written at once: no lazy initialisation left to run behind a measured walk.
    _run("mkfs.ext4", "-q", "-F", "-N", str(inodes), "-E",
         "lazy_itable_init=0,lazy_journal_init=0", image)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w", encoding="ascii") as control:
        control.write("3\n")


class ColdImage:
    """The image of one tree and its mount point; mounted read-only while in use."""

    def __init__(self, bench_dir, name):
        self.image = os.path.join(bench_dir, "images", name + ".img")
        mounts = os.environ.get("BENCH_MOUNTS") or os.path.join(bench_dir, "mnt")
        self.mount_point = os.path.join(os.path.abspath(mounts), name)
        self.loop = None

    def ensure(self, tree, census, stamp, log=print):
        """Makes the image from TREE unless one made from the same tree (STAMP) exists."""
        stamp_path = self.image + ".stamp"
        try:
            with open(stamp_path, encoding="utf-8") as old:
                if old.read() == stamp and os.path.exists(self.image):
                    return
        except OSError:
            pass
        log("copying %s into %s ..." % (tree, self.image))
        os.makedirs(os.path.dirname(self.image), exist_ok=True)
        if os.path.exists(stamp_path):
            os.unlink(stamp_path)
        size = int(census["allocated"] * 1.5) + census["entries"] * 512 + (512 << 20)
        _mkfs_ext4(self.image, size, census["entries"] + 16384)
        self._attach(read_only=False)
        try:
            _run("cp", "-a", tree + "/.", self.mount_point)
        finally:
            self.detach()
        with open(stamp_path, "w", encoding="utf-8") as new:
            new.write(stamp)

    def _attach(self, read_only=True):
        os.makedirs(self.mount_point, exist_ok=True)
        self.loop = _run("losetup", "--direct-io=on", "--find", "--show", self.image)
        try:
            with open("/sys/block/%s/loop/dio" % os.path.basename(self.loop),
                      encoding="ascii") as dio:
                if dio.read().strip() != "1":
                    raise RuntimeError("%s refused direct I/O" % self.loop)
            _run("mount", "-t", "ext4", "-o", "ro,noatime" if read_only else "noatime",
                 self.loop, self.mount_point)
        except BaseException:
            _run("losetup", "-d", self.loop)
            self.loop = None
            raise

    def detach(self):
        if self.loop is None:
            return
        _run("umount", self.mount_point)
        _run("losetup", "-d", self.loop)
        self.loop = None

    def mount(self):
        """Mounted (read-only) unless it is; returns the mounted tree's root."""
        if self.loop is None:
            self._attach()
        return self.mount_point

    def remount_cold(self):
        """Mounted again with nothing of it in any cache; returns the mounted tree's root."""
        self.detach()
        drop_caches()
        self._attach()
        return self.mount_point
