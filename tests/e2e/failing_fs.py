"""A small read-only FUSE file system whose chosen entries cannot be described: the
lookup of a failing name answers EIO, as a broken disk or network share does.

FailingFs(tree, failing) mounts it at a fresh folder (.path) for a test and unmounts it
at the end.  tree maps a folder's path ("" for the root, "a/b" below it) to its entries
in the order its listing gives them: (name, size) for a file, (name, None) for a
sub-folder, whose own entries are tree["a/b"].  "." and ".." come first unless a
listing names them itself.  failing is the set of paths ("a/b/name") whose lookup
fails; slow is the set of paths whose lookup takes SLOW_SECONDS, as on a share that
hangs (a walk that stands still there for a while).

The file system itself runs as a script (python3 failing_fs.py MOUNTPOINT LAYOUT) under an
interpreter that has Debian's python3-fusepy, in the foreground, as the fixture's child.
"""

import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import volumes

CLUSTER = 4096
SLOW_SECONDS = 6


def _interpreter():
    """A Python that can import fusepy (Debian's, when the tests run under another)."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import fusepy"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            return candidate
    return None


def missing_requirements():
    """Why a FailingFs cannot be mounted here, or None."""
    reason = volumes.missing_requirements("/dev/fuse")
    if reason is None and _interpreter() is None:
        reason = "no Python with fusepy (Debian: python3-fusepy)"
    return reason


class FailingFs(volumes._Fixture):
    kind = "failing-fs"

    def __init__(self, tree, failing, slow=()):
        super().__init__()
        self.tree = tree
        self.failing = sorted(failing)
        self.slow = sorted(slow)
        self.work_dir = None
        self.path = None
        self._daemon = None

    def _start(self):
        self.work_dir = tempfile.mkdtemp(prefix="%s%d-%s-" % (volumes._TMP_PREFIX, os.getpid(), self.kind),
                                         dir=volumes._work_base())
        self.path = os.path.join(self.work_dir, "mnt")
        os.mkdir(self.path)
        layout = os.path.join(self.work_dir, "layout.json")
        with open(layout, "w") as f:
            json.dump({"tree": self.tree, "failing": self.failing, "slow": self.slow}, f)
        log = open(os.path.join(self.work_dir, "fs.log"), "wb")
        self._daemon = subprocess.Popen([_interpreter(), os.path.abspath(__file__), self.path, layout],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        log.close()
        deadline = time.monotonic() + 30
        while not volumes.is_mounted(self.path):
            if self._daemon.poll() is not None or time.monotonic() > deadline:
                with open(os.path.join(self.work_dir, "fs.log"), "rb") as f:
                    raise RuntimeError("the FUSE file system did not mount: " + f.read().decode(errors="replace"))
            time.sleep(0.02)

    def _close(self):
        if self.path and volumes.is_mounted(self.path):
            volumes.unmount(self.path)
        if self._daemon is not None:
            try:
                self._daemon.wait(20)
            except subprocess.TimeoutExpired:
                self._daemon.kill()
                self._daemon.wait()
            self._daemon = None
        if self.work_dir:
            shutil.rmtree(self.work_dir, ignore_errors=True)

    def __repr__(self):
        return "<FailingFs at %s>" % self.path


def skip_unless_mountable():
    reason = missing_requirements()
    if reason is None or volumes.strict_requirements():
        return lambda thing: thing
    return unittest.skip("a FUSE file system cannot be mounted here: " + reason)


# --------------------------------------------------------------------------- the file system

def _serve(mountpoint, layout_file):
    import fusepy

    with open(layout_file) as f:
        layout = json.load(f)
    tree = {folder: [tuple(entry) for entry in entries] for folder, entries in layout["tree"].items()}
    failing = set(layout["failing"])
    slow = set(layout.get("slow", []))
    now = time.time()

    def entry_of(path):
        """(size or None for a folder) of the entry at a FUSE path, or raises ENOENT."""
        relative = path.strip("/")
        if relative == "":
            return None
        folder, _, name = relative.rpartition("/")
        for entry_name, size in tree.get(folder, []):
            if entry_name == name:
                return size
        raise fusepy.FuseOSError(errno.ENOENT)

    class Operations(fusepy.Operations):
        def getattr(self, path, fh=None):
            if path.strip("/") in slow:
                time.sleep(SLOW_SECONDS)
            if path.strip("/") in failing:
                raise fusepy.FuseOSError(errno.EIO)
            size = entry_of(path)
            base = {"st_atime": now, "st_mtime": now, "st_ctime": now, "st_uid": 0, "st_gid": 0}
            if size is None:
                base.update(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_size=0, st_blocks=0)
            else:
                base.update(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=size,
                            st_blocks=-(-size // CLUSTER) * (CLUSTER // 512))
            return base

        def readdir(self, path, fh):
            names = [name for name, _ in tree.get(path.strip("/"), [])]
            if "." not in names:
                names = [".", ".."] + names
            return names

        def statfs(self, path):
            return {"f_bsize": CLUSTER, "f_frsize": CLUSTER, "f_blocks": 1 << 20, "f_bfree": 1 << 19,
                    "f_bavail": 1 << 19, "f_files": 1 << 16, "f_ffree": 1 << 15, "f_namemax": 255}

        def listxattr(self, path):
            return []

        def getxattr(self, path, name, position=0):
            raise fusepy.FuseOSError(errno.ENODATA)

    fusepy.FUSE(Operations(), mountpoint, foreground=True, nothreads=True, ro=True)


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2])
