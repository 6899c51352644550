"""A FUSE file system whose one file reports more links than 32-bit signed counts hold.

    python3 links_fuse.py MOUNTPOINT LINKS     (runs in the foreground until unmounted)

The root folder holds "viele-links", 10 bytes, whose st_nlink is LINKS (a network or FUSE
file system may report any count there).  Needs Debian's python3-fusepy.
"""

import errno
import stat
import sys
import time

import fusepy

FILE_NAME = "viele-links"
FILE_SIZE = 10


class ManyLinks(fusepy.Operations):
    def __init__(self, links):
        self.links = links
        self.now = time.time()

    def getattr(self, path, fh=None):
        times = {"st_atime": self.now, "st_mtime": self.now, "st_ctime": self.now}
        if path == "/":
            return dict(times, st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ino=1)
        if path == "/" + FILE_NAME:
            return dict(times, st_mode=stat.S_IFREG | 0o644, st_nlink=self.links, st_size=FILE_SIZE,
                        st_blocks=8, st_ino=2)
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        if path != "/":
            raise fusepy.FuseOSError(errno.ENOTDIR)
        return [".", "..", FILE_NAME]

    def listxattr(self, path):
        return []

    def getxattr(self, path, name, position=0):
        raise fusepy.FuseOSError(errno.ENODATA)


if __name__ == "__main__":
    fusepy.FUSE(ManyLinks(int(sys.argv[2])), sys.argv[1], foreground=True, use_ino=True, ro=True)
