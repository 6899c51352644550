"""Real volumes for end-to-end tests: NTFS through ntfs-3g, loop-mounted ext4, tmpfs.

Every fixture cleans up after itself, whatever the test did: unmount (with retries,
a lazy unmount as the last resort), detach the loop device, remove the image and the
folders it made.  Use them as context managers

    with NtfsVolume() as vol:
        ...vol.path...

or tie them to a test case or a test class:

    cls.ntfs = use(cls, NtfsVolume(cluster=4096))     # in setUpClass: addClassCleanup
    self.ext = use(self, Ext4Volume(block=1024))       # in setUp or a test: addCleanup

A process-wide exit hook closes whatever a crashed test left open, and a fixture
started in a later run unmounts what a killed earlier run left behind.
"""

import atexit
import contextlib
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import weakref

import ntfsinfo

# Root's tools live in sbin, which a non-login PATH may lack.
_SBIN_PATH = os.pathsep.join(
    [os.environ.get("PATH", ""), "/usr/local/sbin", "/usr/sbin", "/sbin"])

NTFS_REQUIREMENTS = ("/dev/fuse", "mkntfs", "ntfs-3g", "setfattr")
EXT4_REQUIREMENTS = ("mkfs.ext4", "/dev/loop-control", "losetup")

_TMP_PREFIX = "dirometer-vol-"


def which(tool):
    """Full path of a tool, looked up in PATH plus the sbin folders; None if absent."""
    return shutil.which(tool, path=_SBIN_PATH)


def _log(message):
    sys.stderr.write("[volumes] %s\n" % message)
    sys.stderr.flush()


def _run(argv, check=True, timeout=120):
    """Run a helper tool; the output is kept for the error message."""
    exe = which(argv[0]) or argv[0]
    proc = subprocess.run([exe] + list(argv[1:]), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    if check and proc.returncode != 0:
        raise RuntimeError("%s failed with status %d: %s%s" % (
            " ".join(argv), proc.returncode,
            proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")))
    return proc


# --------------------------------------------------------------------------- mounts

def _unescape_mountinfo(field):
    # mountinfo writes space, tab, newline and backslash as \ooo.
    out = bytearray()
    raw = field.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i] == 0x5C and i + 4 <= len(raw) and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4], 8))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "surrogateescape")


def mounts():
    """List of (mount point, file system type, source) from /proc/self/mountinfo."""
    result = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            left, _, right = line.rstrip("\n").partition(" - ")
            fields = left.split(" ")
            rfields = right.split(" ")
            if len(fields) < 5 or len(rfields) < 2:
                continue
            result.append((_unescape_mountinfo(fields[4]), rfields[0],
                           _unescape_mountinfo(rfields[1])))
    return result


def mount_options(path):
    """(options of the mount, options of its file system) of the topmost mount at path, as
    two sets, or None. The first is this mount's own ("ro" on a bind mount made read-only);
    the second the super block's, shared by every mount of the same file system."""
    path = os.path.realpath(path)
    found = None
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            left, _, right = line.rstrip("\n").partition(" - ")
            fields, rfields = left.split(" "), right.split(" ")
            if len(fields) >= 6 and len(rfields) >= 3 and _unescape_mountinfo(fields[4]) == path:
                found = (set(fields[5].split(",")), set(rfields[2].split(",")))
    return found


def is_read_only(path):
    """Whether nothing can change the file system mounted at path through any of its mounts:
    its super block is read-only (a read-only bind mount of a writable one is not). The
    super block's "ro" can still be lifted by a remount that its FUSE server never hears of."""
    options = mount_options(path)
    return options is not None and "ro" in options[1]


def is_mounted(path):
    """True when some mount sits exactly at path."""
    path = os.path.realpath(path)
    return any(point == path for point, _, _ in mounts())


def mount_source(path):
    """Source of the topmost mount at path (a loop device, an image, "tmpfs"), or None."""
    path = os.path.realpath(path)
    found = None
    for point, _, source in mounts():
        if point == path:
            found = source
    return found


def unmount(path, attempts=8, lazy_fallback=True):
    """Unmount path with retries; a lazy unmount as the last resort.

    Returns True when nothing is mounted there any more.  Every mount stacked at
    path is removed.
    """
    path = os.path.realpath(path)
    delay = 0.1
    for _ in range(attempts):
        if not is_mounted(path):
            return True
        proc = _run(["umount", path], check=False)
        if proc.returncode == 0:
            delay = 0.1
            continue
        time.sleep(delay)
        delay = min(delay * 2, 1.0)
    if not is_mounted(path):
        return True
    if lazy_fallback:
        _log("%s still busy, unmounting lazily" % path)
        for _ in range(4):
            if not is_mounted(path):
                break
            _run(["umount", "-l", path], check=False)
    return not is_mounted(path)


def detach_loops_of(image):
    """Detach every loop device still backed by image (mount -o loop normally does it)."""
    if not which("losetup") or not os.path.exists(image):
        return
    proc = _run(["losetup", "-j", image], check=False)
    for line in proc.stdout.decode(errors="replace").splitlines():
        device = line.split(":", 1)[0].strip()
        if device.startswith("/dev/loop"):
            _run(["losetup", "-d", device], check=False)


# --------------------------------------------------------------------------- requirements

def missing_requirements(*needs):
    """Why the machine cannot make these volumes, or None.

    Each need is a tool name (looked up in PATH and sbin) or an absolute path
    (a device such as /dev/fuse).  Root is always required.
    """
    reasons = []
    if os.geteuid() != 0:
        reasons.append("not running as root")
    for need in needs:
        if need.startswith("/"):
            if not os.path.exists(need):
                reasons.append("%s is missing" % need)
        elif which(need) is None:
            reasons.append("tool %s is not installed" % need)
    return "; ".join(reasons) or None


def strict_requirements():
    """In CI (or with DIROMETER_E2E_STRICT=1) a missing requirement must not be a skip."""
    return bool(os.environ.get("DIROMETER_E2E_STRICT") or os.environ.get("CI"))


def skip_unless_root_and(*needs):
    """Decorator for a test or a test class: skip unless root and every need is present.

    The reason is printed loudly, because a machine that should have the tools
    (CI installs them) would otherwise hide a fault behind a quiet skip.  In strict
    mode the test is not skipped at all, so it fails on the real error.
    """
    reason = missing_requirements(*needs)
    if reason is None:
        return lambda thing: thing
    banner = "!" * 72
    sys.stderr.write("\n%s\n!!! REAL-VOLUME TESTS CANNOT RUN: %s\n%s\n" % (banner, reason, banner))
    sys.stderr.flush()
    if strict_requirements():
        sys.stderr.write("!!! strict mode: not skipping, the tests will fail\n")
        return lambda thing: thing
    return unittest.skip("needs root and %s: %s" % (", ".join(needs) or "nothing else", reason))


# --------------------------------------------------------------------------- fixtures

_open_fixtures = weakref.WeakSet()
_swept = False


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def sweep_stale(base=None):
    """Remove mounts, loop devices and images that a killed earlier run left behind.

    Only folders made by this module (named after their process id) whose process
    is gone are touched.
    """
    base = base or _work_base()
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        if not name.startswith(_TMP_PREFIX):
            continue
        try:
            pid = int(name[len(_TMP_PREFIX):].split("-", 1)[0])
        except ValueError:
            continue
        if pid == os.getpid() or _pid_alive(pid):
            continue
        folder = os.path.join(base, name)
        _log("removing leftovers of process %d in %s" % (pid, folder))
        _remove_work_dir(folder)


def _work_base():
    return os.environ.get("DIROMETER_E2E_TMP") or tempfile.gettempdir()


def _remove_work_dir(folder):
    """Unmount every mount below folder, detach its images' loops, then remove it.

    Never removes a folder that is still a mount point (that would delete the
    volume's content rather than the empty mount folder).
    """
    folder = os.path.realpath(folder)
    inside = sorted({p for p, _, _ in mounts() if p == folder or p.startswith(folder + "/")},
                    key=len, reverse=True)
    for point in inside:
        unmount(point)
    if any(p == folder or p.startswith(folder + "/") for p, _, _ in mounts()):
        _log("left %s in place: still mounted" % folder)
        return
    for dirpath, _, filenames in os.walk(folder):
        for filename in filenames:
            if filename.endswith(".img"):
                detach_loops_of(os.path.join(dirpath, filename))
    shutil.rmtree(folder, ignore_errors=True)


@atexit.register
def _close_all_at_exit():
    for fixture in list(_open_fixtures):
        try:
            fixture.close()
        except Exception as exc:  # the exit hook must reach every fixture
            _log("cleanup of %r failed: %s" % (fixture, exc))


class _Fixture:
    """Start/close protocol shared by the fixtures; close() is idempotent."""

    def __init__(self):
        self._started = False

    def start(self):
        global _swept
        if self._started:
            return self
        if not _swept:
            _swept = True
            sweep_stale()
        self._started = True
        _open_fixtures.add(self)
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        if not self._started:
            return
        self._started = False
        _open_fixtures.discard(self)
        self._close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        raise NotImplementedError

    def _close(self):
        raise NotImplementedError


def use(owner, fixture):
    """Start fixture and close it when owner's test (or class) ends.

    owner is a TestCase instance (addCleanup) or a TestCase class (addClassCleanup,
    from setUpClass).  Returns the started fixture.
    """
    fixture.start()
    if isinstance(owner, type):
        owner.addClassCleanup(fixture.close)
    else:
        owner.addCleanup(fixture.close)
    return fixture


class _ImageVolume(_Fixture):
    """A file system in an image file, mounted at a fresh folder."""

    kind = "volume"

    def __init__(self, size_mb):
        super().__init__()
        self.size_mb = size_mb
        self.work_dir = None
        self.image = None
        self.path = None

    def _prepare(self):
        self.work_dir = tempfile.mkdtemp(prefix="%s%d-%s-" % (_TMP_PREFIX, os.getpid(), self.kind),
                                         dir=_work_base())
        # Open to everyone, so that a run as another user can reach the mount.
        os.chmod(self.work_dir, 0o755)
        self.image = os.path.join(self.work_dir, "%s.img" % self.kind)
        self.path = os.path.join(self.work_dir, "mnt")
        os.mkdir(self.path)
        with open(self.image, "wb") as f:
            f.truncate(self.size_mb * 1024 * 1024)

    def _close(self):
        if self.path and is_mounted(self.path):
            self._unmount(lazy_fallback=True)
        if self.image:
            detach_loops_of(self.image)
        if self.work_dir:
            _remove_work_dir(self.work_dir)

    def _unmount(self, lazy_fallback):
        if not unmount(self.path, lazy_fallback=lazy_fallback):
            raise RuntimeError("cannot unmount %s" % self.path)

    def __repr__(self):
        return "<%s at %s>" % (type(self).__name__, self.path)


class NtfsVolume(_ImageVolume):
    """A fresh NTFS volume made by mkntfs, mounted by ntfs-3g with streams as xattrs.

    ntfs-3g runs in the foreground as our own child, so that after an unmount we
    know when it has written everything back and let go of the image.
    """

    kind = "ntfs"

    def __init__(self, size_mb=64, cluster=4096, label=None, block_device=False, options=()):
        super().__init__(size_mb)
        self.cluster = cluster
        self.label = label
        # Further ntfs-3g options for every mount ("posix_nlink", "compression").
        self.options = tuple(options)
        self.streams = "xattr"
        self.read_only = False
        # On a loop device ntfs-3g mounts the volume as "fuseblk", as it does a disk.
        self.block_device = block_device
        self.device = None
        self._daemon = None
        self._daemon_log = None

    def _start(self):
        self._prepare()
        argv = ["mkntfs", "-F", "-Q", "-q", "-c", str(self.cluster)]
        if self.label:
            argv += ["-L", self.label]
        _run(argv + [self.image])
        if self.block_device:
            self.device = _run(["losetup", "-f", "--show", self.image]).stdout.decode().strip()
        self._mount(read_only=False)

    def _mount(self, read_only, streams="xattr"):
        options = ",".join(("streams_interface=" + streams,) + self.options)
        if read_only:
            options = "ro," + options
        exe = which("ntfs-3g") or "ntfs-3g"
        log_name = os.path.join(self.work_dir, "ntfs-3g.log")
        self._daemon_log = open(log_name, "ab")
        self._daemon = subprocess.Popen(
            [exe, "-o", options + ",no_detach", self.device or self.image, self.path],
            stdin=subprocess.DEVNULL, stdout=self._daemon_log, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + 30
        while not is_mounted(self.path):
            status = self._daemon.poll()
            if status is not None:
                self._daemon_log.close()
                self._daemon_log = None
                self._daemon = None
                with open(log_name, "rb") as f:
                    text = f.read().decode(errors="replace")
                raise RuntimeError("ntfs-3g ended with status %d: %s" % (status, text[-2000:]))
            if time.monotonic() > deadline:
                raise RuntimeError("ntfs-3g did not mount %s within 30 s" % self.path)
            time.sleep(0.02)
        self.read_only = read_only
        self.streams = streams

    def _wait_daemon(self, timeout=20):
        """Wait until our ntfs-3g has ended; end it by its own id if it hangs."""
        daemon, self._daemon = self._daemon, None
        if daemon is not None:
            try:
                daemon.wait(timeout)
            except subprocess.TimeoutExpired:
                _log("ntfs-3g (pid %d) did not end after unmount, terminating it" % daemon.pid)
                daemon.send_signal(signal.SIGTERM)
                try:
                    daemon.wait(5)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    daemon.wait()
        if self._daemon_log is not None:
            self._daemon_log.close()
            self._daemon_log = None

    def _unmount(self, lazy_fallback):
        try:
            super()._unmount(lazy_fallback)
        finally:
            # After a lazy unmount the daemon ends once the last user has gone.
            if not is_mounted(self.path):
                self._wait_daemon()

    def remount(self, read_only=False, streams="xattr"):
        """Unmount (no lazy fallback: the old daemon must be gone) and mount again.

        streams="windows" shows named streams as "file:name" (for writing large ones)
        instead of as user.* attributes.
        """
        if not self._started:
            raise RuntimeError("volume is not mounted")
        self._unmount(lazy_fallback=False)
        self._mount(read_only, streams)
        return self

    @contextlib.contextmanager
    def unmounted(self):
        """The image while the volume is not mounted (for an independent reader such as
        ntfsinfo); mounted again afterwards as it was."""
        read_only, streams = self.read_only, self.streams
        self._unmount(lazy_fallback=False)
        try:
            yield self.device or self.image
        finally:
            self._mount(read_only, streams)

    @property
    def daemon_pid(self):
        """The process id of the ntfs-3g that serves the mount, or None when unmounted."""
        return self._daemon.pid if self._daemon is not None else None

    @contextlib.contextmanager
    def mounted_read_only(self):
        """Mounted read-only for the block, read-write again afterwards."""
        self.remount(read_only=True, streams=self.streams)
        try:
            yield self
        finally:
            self.remount(read_only=False, streams=self.streams)

    def overwrite_record(self, number, at, data):
        """Writes data into the MFT record numbered number (an entry's st_ino), at byte at of
        the record, while the volume is unmounted; returns the bytes it replaced. Bytes over a
        sector's last two (the record's check values) leave the record failing its check."""
        with self.unmounted() as source:
            offset = ntfsinfo.record_offset(source, number) + at
            with open(source, "r+b") as f:
                f.seek(offset)
                old = f.read(len(data))
                f.seek(offset)
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        return old

    def _close(self):
        try:
            super()._close()
        finally:
            self._wait_daemon()


class Ext4Volume(_ImageVolume):
    """A fresh ext4 volume with the given block size, loop-mounted."""

    kind = "ext4"

    def __init__(self, size_mb=64, block=1024):
        super().__init__(size_mb)
        self.block = block
        self.read_only = False

    def _start(self):
        self._prepare()
        _run(["mkfs.ext4", "-q", "-F", "-b", str(self.block), self.image])
        self._mount(False)

    def _mount(self, read_only):
        _run(["mount", "-o", "loop,ro" if read_only else "loop", self.image, self.path])
        self.read_only = read_only

    def remount(self, read_only=False):
        """Unmount and loop-mount the image again."""
        self._unmount(lazy_fallback=False)
        detach_loops_of(self.image)
        self._mount(read_only)
        return self

    @property
    def loop_device(self):
        return mount_source(self.path)


class TmpfsMount(_Fixture):
    """A tmpfs mounted at a given folder (a mount point below a walked root).

    The folder is made when absent and removed again then; a folder that existed
    is left as it was.
    """

    def __init__(self, path, size_mb=16, options=None):
        super().__init__()
        self.path = os.path.abspath(path)
        self.size_mb = size_mb
        self.options = options
        self._made_dir = False

    def _start(self):
        if not os.path.isdir(self.path):
            os.makedirs(self.path)
            self._made_dir = True
        options = "size=%dm" % self.size_mb
        if self.options:
            options += "," + self.options
        _run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.path])

    def _close(self):
        if is_mounted(self.path) and not unmount(self.path):
            _log("could not unmount tmpfs at %s" % self.path)
            return
        if self._made_dir:
            try:
                os.rmdir(self.path)
            except OSError as exc:
                if exc.errno != errno.ENOENT:
                    _log("could not remove %s: %s" % (self.path, exc))

    def __repr__(self):
        return "<TmpfsMount at %s>" % self.path
