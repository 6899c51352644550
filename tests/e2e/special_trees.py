"""Two trees with every special case the walk meets, for the tests that compare two ways
of the program to walk them: on NTFS (streams, hard links, sparse and compressed files,
junctions, links, attributes) and on Linux (streams, links, odd names, folders that
cannot be read or searched)."""

import os
import shutil
import tempfile

import tree

# Every listing the program has, with subtotals three levels deep.
EVERY_LISTING = ["-s:3", "-j", "-l", "-la", "-c", "-p", "-a"]
JUNCTION_PRINT = "C:\\Data"
JUNCTION_SUB = "\\??\\C:\\Data"
# What each tree's report holds, so that a comparison is never one of two empty walks.
NTFS_MARKS = (b"STREAMS: ", b"HARDLINKS:", b"SPARSE FILE: ", b"KOMPRIMIERT: ", b"VERBINDUNG: ")
LINUX_MARKS = (b"STREAMS: ", b"HARDLINKS:", b"SPARSE FILE: ")


def fill_ntfs(vol):
    """The NTFS tree on the volume; returns the folder to walk."""
    top = vol.path
    tree.fill(top, [
        {"file": "Disk/Data/in.txt", "size": 3000},
        {"symlink": ".NTFS-3G/C:", "to": "../Disk"},
        {"file": "T/plain.txt", "size": 5000},
        {"file": "T/sparse.bin", "size": 0, "sparse_size": 1 << 20},
        {"compressed_dir": "T/packed"},
        {"file": "T/packed/zeros.bin", "size": 200000, "zeros": True},
        {"file": "T/linked.txt", "size": 700},
        {"link": "T/sub/linked-again.txt", "to": "T/linked.txt"},
        {"stream": "T/plain.txt", "name": "small", "size": 10},
        {"stream": "T/plain.txt", "name": "large", "size": 60000},
        {"stream": "T/sub", "name": "on-folder", "size": 33},
        {"junction": "T/J", "print": JUNCTION_PRINT, "substitute": JUNCTION_SUB},
        {"ntfs_symlink": "T/L", "print": "..\\x", "substitute": "..\\x", "relative": True},
        {"attrib": "T/plain.txt", "set": 0x2},
    ] + [{"file": "T/many/f%03d" % i, "size": i * 11} for i in range(60)], volume=vol)
    os.symlink("plain.txt", os.path.join(top, "T", "made-by-ntfs-3g"))
    return os.path.join(top, "T")


def make_linux(test, prefix):
    """The Linux tree in a new folder that the test removes; returns its path."""
    root = tempfile.mkdtemp(prefix=prefix)
    os.chmod(root, 0o755)

    def remove():
        for folder in ("closed", "unsearchable"):
            path = os.path.join(root, folder)
            if os.path.exists(path):
                os.chmod(path, 0o755)
        shutil.rmtree(root, ignore_errors=True)

    test.addCleanup(remove)
    r = lambda *parts: os.path.join(root, *parts)
    os.makedirs(r("a", "b", "c"))
    for i in range(40):
        with open(r("a", "f%02d-änderung.txt" % i), "wb") as f:
            f.write(b"x" * (i * 37))
    for i in range(30):
        os.makedirs(r("a", "many", "sub%02d" % i, "inner"))
        with open(r("a", "many", "sub%02d" % i, "inner", "leaf"), "wb") as f:
            f.write(b"l" * i)
    with open(r("a", "b", "streams.txt"), "wb") as f:
        f.write(b"s" * 123)
    os.setxattr(r("a", "b", "streams.txt"), b"user.one", b"1" * 50)
    os.setxattr(r("a", "b", "streams.txt"), b"user.two:with colon", b"2" * 5)
    os.setxattr(r("a", "b"), b"user.folder", b"f" * 7)
    os.link(r("a", "f01-änderung.txt"), r("a", "b", "c", "hard"))
    os.symlink("../f02-änderung.txt", r("a", "b", "to-file"))
    os.symlink("c", r("a", "b", "to-folder"))
    os.symlink("nowhere", r("a", "b", "dangling"))
    with open(r("a", "sparse"), "wb") as f:
        f.truncate(1 << 22)
    os.mkfifo(r("a", "fifo"))
    with open(os.path.join(os.fsencode(root), b"a", b"bad-\xff-name:odd"), "wb") as f:
        f.write(b"b" * 9)
    os.mkdir(r("empty"))
    os.makedirs(r("closed", "inner"))
    os.chmod(r("closed"), 0o000)
    os.makedirs(r("unsearchable", "inner"))
    with open(r("unsearchable", "file"), "wb") as f:
        f.write(b"u")
    os.chmod(r("unsearchable"), 0o644)
    return root
