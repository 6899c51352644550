"""A small read-only FUSE file system whose chosen entries cannot be described: the
lookup of a failing name answers EIO, as a broken disk or network share does.

FailingFs(tree, failing) mounts it at a fresh folder (.path) for a test and unmounts it
at the end.  tree maps a folder's path ("" for the root, "a/b" below it) to its entries
in the order its listing gives them: (name, size) for a file, (name, None) for a
sub-folder, whose own entries are tree["a/b"].  "." and ".." come first unless a
listing names them itself.  failing is the set of paths ("a/b/name") whose lookup
fails.

Faults of other kinds, each a keyword argument:

- links {path: target}: the entry (in its folder's tree too, with any size) is a
  symbolic link with that text;
- becoming_links {path: target}: the file is one until its extended attributes have
  been listed once, and from then on a link with that text (a file swapped for a
  link while a walk is at it);
- xattrs {path: {name: size}}: the entry's extended attributes ("user.x");
- slow {folder path: seconds}: the folder's listing takes that long;
- slow_lookups: paths whose lookup takes SLOW_SECONDS, as on a share that stalls (a
  walk that stands still there for a while, and can be interrupted);
- lookup_lag: seconds that every lookup takes, as a cold disk's reads do; .callers()
  then tells which threads asked for lookups, .lookups() which thread asked for which
  path;
- hanging: paths whose lookup and listing never answer (a hung disk or server),
  hanging_listings: folders whose listing alone never answers;
  the fixture ends the file system's process when it closes, which frees whoever
  waits;
- .listings() tells how often each folder has been listed.

Nothing is cached by the kernel (entry and attribute timeouts of 0), so every call of
the program reaches the file system.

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
# What a lookup of slow_lookups takes.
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

    def __init__(self, tree, failing=(), links=None, becoming_links=None, xattrs=None, slow=None, hanging=(),
                 hanging_listings=(), slow_lookups=(), lookup_lag=0):
        super().__init__()
        self.tree = tree
        self.failing = sorted(failing)
        self.faults = {"links": links or {}, "becoming_links": becoming_links or {}, "xattrs": xattrs or {},
                       "slow": slow or {}, "hanging": sorted(hanging), "hanging_listings": sorted(hanging_listings),
                       "slow_lookups": sorted(slow_lookups), "lookup_lag": lookup_lag}
        self.work_dir = None
        self.path = None
        self._daemon = None

    def listings(self):
        """{folder path: times listed} so far."""
        counts = {}
        try:
            with open(os.path.join(self.work_dir, "listings")) as f:
                for line in f:
                    counts[line.rstrip("\n")] = counts.get(line.rstrip("\n"), 0) + 1
        except FileNotFoundError:
            pass
        return counts

    def lookups(self):
        """[(thread id, path)] of the lookups so far, in the order they began (with lookup_lag)."""
        try:
            with open(os.path.join(self.work_dir, "callers")) as f:
                return [(int(caller), path) for caller, _, path in (line.rstrip("\n").partition(" ") for line in f)]
        except FileNotFoundError:
            return []

    def callers(self):
        """The thread ids that have asked for a lookup so far (with lookup_lag)."""
        return {caller for caller, _ in self.lookups()}

    def _start(self):
        self.work_dir = tempfile.mkdtemp(prefix="%s%d-%s-" % (volumes._TMP_PREFIX, os.getpid(), self.kind),
                                         dir=volumes._work_base())
        self.path = os.path.join(self.work_dir, "mnt")
        os.mkdir(self.path)
        layout = os.path.join(self.work_dir, "layout.json")
        with open(layout, "w") as f:
            json.dump(dict(self.faults, tree=self.tree, failing=self.failing,
                           listings=os.path.join(self.work_dir, "listings"),
                           callers=os.path.join(self.work_dir, "callers")), f)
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
        if self._daemon is not None and (self.faults["hanging"] or self.faults["hanging_listings"]):
            # Whoever waits on a hung call is freed only when the connection ends, which
            # the end of the file system's process does.
            self._daemon.kill()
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
    import threading

    with open(layout_file) as f:
        layout = json.load(f)
    tree = {folder: [tuple(entry) for entry in entries] for folder, entries in layout["tree"].items()}
    failing = set(layout["failing"])
    links = layout["links"]
    becoming = layout["becoming_links"]
    xattrs = layout["xattrs"]
    slow = layout["slow"]
    hanging = set(layout["hanging"])
    hanging_listings = set(layout["hanging_listings"])
    slow_lookups = set(layout["slow_lookups"])
    became = set()
    never = threading.Event()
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

    def link_text(relative):
        if relative in links:
            return links[relative]
        if relative in became:
            return becoming[relative]
        return None

    class Operations(fusepy.Operations):
        def getattr(self, path, fh=None):
            relative = path.strip("/")
            if relative in hanging:
                never.wait()
            if relative in slow_lookups:
                time.sleep(SLOW_SECONDS)
            if layout["lookup_lag"]:
                with open(layout["callers"], "a") as f:
                    f.write("%d %s\n" % (fusepy.fuse_get_context()[2], relative))
                time.sleep(layout["lookup_lag"])
            if relative in failing:
                raise fusepy.FuseOSError(errno.EIO)
            size = entry_of(path)
            base = {"st_atime": now, "st_mtime": now, "st_ctime": now, "st_uid": 0, "st_gid": 0}
            text = link_text(relative)
            if text is not None:
                base.update(st_mode=stat.S_IFLNK | 0o777, st_nlink=1, st_size=len(os.fsencode(text)), st_blocks=0)
            elif size is None:
                base.update(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_size=0, st_blocks=0)
            else:
                base.update(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=size,
                            st_blocks=-(-size // CLUSTER) * (CLUSTER // 512))
            return base

        def readlink(self, path):
            text = link_text(path.strip("/"))
            if text is None:
                raise fusepy.FuseOSError(errno.EINVAL)
            return text

        def readdir(self, path, fh):
            relative = path.strip("/")
            if relative in hanging or relative in hanging_listings:
                never.wait()
            time.sleep(slow.get(relative, 0))
            with open(layout["listings"], "a") as f:
                f.write(relative + "\n")
            entries = [(name, size) for name, size in tree.get(relative, [])]
            if not any(name == "." for name, _ in entries):
                entries = [(".", None), ("..", None)] + entries
            # With its type, as a disk's listing gives it (an inode libfuse does not give).
            return [(name, {"st_mode": stat.S_IFDIR if size is None else stat.S_IFREG}, 0) for name, size in entries]

        def statfs(self, path):
            return {"f_bsize": CLUSTER, "f_frsize": CLUSTER, "f_blocks": 1 << 20, "f_bfree": 1 << 19,
                    "f_bavail": 1 << 19, "f_files": 1 << 16, "f_ffree": 1 << 15, "f_namemax": 255}

        def listxattr(self, path):
            relative = path.strip("/")
            if link_text(relative) is not None:
                return []
            if relative in becoming:
                became.add(relative)
            return ["user." + name for name in xattrs.get(relative, {})]

        def getxattr(self, path, name, position=0):
            relative = path.strip("/")
            sizes = {} if link_text(relative) is not None else xattrs.get(relative, {})
            if not name.startswith("user.") or name[len("user."):] not in sizes:
                raise fusepy.FuseOSError(errno.ENODATA)
            return b"v" * sizes[name[len("user."):]]

    # Threads, so that a hung call holds up only itself.
    fusepy.FUSE(Operations(), mountpoint, foreground=True,
                nothreads=not (hanging or hanging_listings or layout["lookup_lag"]), ro=True,
                entry_timeout=0, attr_timeout=0, negative_timeout=0)


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2])
