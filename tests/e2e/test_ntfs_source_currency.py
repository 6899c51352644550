"""What a read-write ntfs-3g mount shows is on its source as soon as the call that changed it
returns: ntfs-3g (one thread) writes the changed records and index blocks to the image before
it answers the request, with no sync of any kind, also while the file is still open. Read back
by ntfsinfo from the image that ntfs-3g still holds. Only fsync reaches ntfs-3g at all (it then
syncs its device); syncfs of the mount sends it nothing. The source is the device ntfs-3g
holds, not the file behind a loop device. And how a program tells a mount that nothing can
write to."""

import ctypes
import os
import subprocess
import time
import unittest

import ntfsinfo
import volumes
from volumes import NtfsVolume, use

SPARSE_AT = 10 << 20
READONLY_ARCHIVE = 0x21


def syncfs(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs")
    finally:
        os.close(fd)


def ntfsinfo_time(seconds):
    """A time as ntfsinfo prints it ("Sun Sep  9 01:46:40 2001 UTC")."""
    return time.strftime("%a %b %e %H:%M:%S %Y UTC", time.gmtime(seconds))


# Each write: a name, and what it does in a fresh folder, returning the check of the record
# that ntfsinfo reads at once (path relative to the folder -> record or None). A file left
# open by a write is closed only after the check.
def _create(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a" * 10)
    return lambda read: read("f").data.size == 10


def _write_while_open(folder, opened):
    fd = os.open(os.path.join(folder, "f"), os.O_CREAT | os.O_WRONLY)
    opened.append(fd)
    os.write(fd, b"a" * 3000)
    return lambda read: read("f").data.size == 3000


def _append_while_open(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a" * 10)
    fd = os.open(os.path.join(folder, "f"), os.O_WRONLY | os.O_APPEND)
    opened.append(fd)
    os.write(fd, b"b" * 5000)
    return lambda read: read("f").data.size == 5010


def _truncate_while_open(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a" * 10000)
    fd = os.open(os.path.join(folder, "f"), os.O_RDWR)
    opened.append(fd)
    os.ftruncate(fd, 100)
    return lambda read: read("f").data.size == 100


def _truncate_by_name(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a" * 10000)
    os.truncate(os.path.join(folder, "f"), 100)
    return lambda read: read("f").data.size == 100


def _sparse_write_while_open(folder, opened):
    fd = os.open(os.path.join(folder, "f"), os.O_CREAT | os.O_WRONLY)
    opened.append(fd)
    os.pwrite(fd, b"q", SPARSE_AT)
    return lambda read: (read("f").data.size == SPARSE_AT + 1
                         and read("f").data.flags & ntfsinfo.ATTRIBUTE_SPARSE != 0)


def _rename(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a")
    os.rename(os.path.join(folder, "f"), os.path.join(folder, "g"))
    return lambda read: read("f") is None and [n for _, n in read("g").names] == ["g"]


def _delete(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a")
    os.unlink(os.path.join(folder, "f"))
    return lambda read: read("f") is None


def _hard_link(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a")
    os.link(os.path.join(folder, "f"), os.path.join(folder, "h"))
    return lambda read: read("h").links == 2 and sorted(n for _, n in read("f").names) == ["f", "h"]


def _named_stream(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a")
    os.setxattr(os.path.join(folder, "f"), "user.strom", b"z" * 77)
    return lambda read: "strom" in read("f").streams and read("f").streams["strom"].size == 77


def _windows_attributes(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a")
    os.setxattr(os.path.join(folder, "f"), "system.ntfs_attrib_be",
                READONLY_ARCHIVE.to_bytes(4, "big"))
    return lambda read: read("f").attributes & READONLY_ARCHIVE == READONLY_ARCHIVE


def _new_folder(folder, opened):
    os.mkdir(os.path.join(folder, "sub"))
    return lambda read: read("sub") is not None


def _set_times(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a")
    os.utime(os.path.join(folder, "f"), (1_000_000_000, 1_000_000_000))
    return lambda read: read("f").altered == ntfsinfo_time(1_000_000_000)


def _write_after_set_times(folder, opened):
    with open(os.path.join(folder, "f"), "wb") as out:
        out.write(b"a")
    os.utime(os.path.join(folder, "f"), (1_000_000_000, 1_000_000_000))
    fd = os.open(os.path.join(folder, "f"), os.O_WRONLY)
    opened.append(fd)
    os.write(fd, b"b")
    return lambda read: read("f").altered != ntfsinfo_time(1_000_000_000)


WRITES = [
    ("create", _create),
    ("write while open", _write_while_open),
    ("append while open", _append_while_open),
    ("truncate while open", _truncate_while_open),
    ("truncate by name", _truncate_by_name),
    ("sparse write while open", _sparse_write_while_open),
    ("rename", _rename),
    ("delete", _delete),
    ("hard link", _hard_link),
    ("named stream", _named_stream),
    ("windows attributes", _windows_attributes),
    ("new folder", _new_folder),
    ("set times", _set_times),
    ("write after set times", _write_after_set_times),
]


@volumes.skip_unless_root_and(*(volumes.NTFS_REQUIREMENTS + ("ntfsinfo", "strace")))
class SourceCurrencyTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.vol = use(cls, NtfsVolume())
        cls.folders = 0

    def fresh_folder(self):
        SourceCurrencyTest.folders += 1
        name = "ordner_%d" % SourceCurrencyTest.folders
        os.mkdir(os.path.join(self.vol.path, name))
        return name

    def live(self, path=None, inode=None):
        """The record as the image holds it now, ntfs-3g still holding the image."""
        return ntfsinfo.find(self.vol.image, path, inode, mounted=True)

    def test_every_write_is_on_the_source_when_its_call_returns(self):
        for name, write in WRITES:
            with self.subTest(write=name):
                folder = self.fresh_folder()
                opened = []
                try:
                    check = write(os.path.join(self.vol.path, folder), opened)
                    current = check(lambda path, f=folder: self.live(f + "/" + path))
                finally:
                    for fd in opened:
                        os.close(fd)
                self.assertTrue(current, "the image lags behind the mount after: %s" % name)

    def test_a_deleted_open_file_is_a_renamed_record_until_closed(self):
        folder = self.fresh_folder()
        path = os.path.join(self.vol.path, folder, "offen")
        with open(path, "wb") as out:
            out.write(b"x" * 100)
        fd = os.open(path, os.O_RDONLY)
        try:
            inode = os.fstat(fd).st_ino
            os.unlink(path)
            shown = os.listdir(os.path.join(self.vol.path, folder))
            record = self.live(inode=inode)
        finally:
            os.close(fd)
        # The mount shows it under the hidden name its FUSE library gave it, and so does the
        # record: the same entry in both.
        self.assertEqual(len(shown), 1)
        self.assertTrue(shown[0].startswith(".fuse_hidden"), shown)
        self.assertEqual([n for _, n in record.names], shown)
        self.assertIsNone(self.live(folder + "/offen"))
        # The release after the close comes on its own; then the record is free.
        deadline = time.monotonic() + 10
        while os.listdir(os.path.join(self.vol.path, folder)) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(os.listdir(os.path.join(self.vol.path, folder)), [])
        self.assertIsNone(self.live(inode=inode))

    def daemon_syncs(self, action):
        """How many times ntfs-3g syncs its device while action runs, after a write (it syncs
        only a device that it has written to since)."""
        with open(os.path.join(self.vol.path, "datei"), "ab") as out:
            out.write(b"a")
        trace = os.path.join(self.vol.work_dir, "daemon.strace")
        tracer = subprocess.Popen(["strace", "-e", "trace=fsync,fdatasync,syncfs,sync",
                                   "-o", trace, "-p", str(self.vol.daemon_pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # strace says when it has attached.
            tracer.stderr.readline()
            action()
            time.sleep(0.2)
        finally:
            tracer.terminate()
            tracer.communicate(timeout=10)
        with open(trace, encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if "sync" in line and "= 0" in line)

    def test_only_fsync_reaches_ntfs3g(self):
        root = self.vol.path

        def fsync_of(path, flags):
            fd = os.open(path, flags)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

        self.assertEqual(self.daemon_syncs(lambda: syncfs(root)), 0)
        self.assertEqual(self.daemon_syncs(
            lambda: fsync_of(root, os.O_RDONLY | os.O_DIRECTORY)), 1)
        self.assertEqual(self.daemon_syncs(
            lambda: fsync_of(os.path.join(root, "datei"), os.O_WRONLY)), 1)


@volumes.skip_unless_root_and(*(volumes.NTFS_REQUIREMENTS + ("ntfsinfo", "losetup")))
class LoopDeviceSourceTest(unittest.TestCase):
    """On a loop device the source is the device ntfs-3g writes to: its own page cache holds
    the changes, which reach the file behind it only with the device's writeback, or at once
    with an fsync through the mount (ntfs-3g then syncs the device)."""

    def test_the_device_is_current_and_its_file_after_fsync_of_the_root(self):
        vol = use(self, NtfsVolume(block_device=True))
        self.assertEqual(volumes.mount_source(vol.path), vol.device)
        with open(os.path.join(vol.path, "neu"), "wb") as out:
            out.write(b"a" * 5000)
        self.assertEqual(ntfsinfo.find(vol.device, "neu", mounted=True).data.size, 5000)
        fd = os.open(vol.path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        self.assertEqual(ntfsinfo.find(vol.image, "neu", mounted=True).data.size, 5000)


@volumes.skip_unless_root_and(*volumes.NTFS_REQUIREMENTS)
class ReadOnlyMountTest(unittest.TestCase):
    """A mount is read-only for everyone only when its file system is: a read-only bind
    mount of a writable ntfs-3g mount leaves the volume writable through the other."""

    def test_read_only_is_the_file_systems_not_the_mounts(self):
        vol = use(self, NtfsVolume())
        self.assertFalse(volumes.is_read_only(vol.path))
        bind = os.path.join(vol.work_dir, "gebunden")
        os.mkdir(bind)
        volumes._run(["mount", "--bind", vol.path, bind])
        try:
            volumes._run(["mount", "-o", "remount,bind,ro", bind])
            self.assertIn("ro", volumes.mount_options(bind)[0])
            self.assertFalse(volumes.is_read_only(bind))
        finally:
            volumes.unmount(bind)
        vol.remount(read_only=True)
        self.assertTrue(volumes.is_read_only(vol.path))
        with self.assertRaises(OSError):
            open(os.path.join(vol.path, "neu"), "wb").close()


if __name__ == "__main__":
    unittest.main()
