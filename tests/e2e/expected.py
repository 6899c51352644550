"""Expected output texts and the figures behind them, worked out independently of the
program: the summary with every block in the order the program prints them, the text
after the banner, sizes on disk, and the walk order the program meets entries in.

expected_summary(...) builds the whole summary; rate_line(logical, on_disk) is the
compression-rate line; after_banner(out) cuts the banner off; on_disk(path) is
st_blocks * 512; walk_files(root) and walk_files_and_folders(root) list entries in
the order a depth-first walk in listing order meets them.
"""

import os

import dirorun
from sizes import pair

def built_version(binary):
    """The project version that the build of binary was configured with: CMake's cache
    beside it holds it, so no test repeats the version number."""
    cache = os.path.join(os.path.dirname(os.path.abspath(binary)), "CMakeCache.txt")
    with open(cache, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError("no project version in " + cache)


def banner_title(binary):
    """The banner's first line after its empty line, with the version of binary's build."""
    return "\nDirometer v%s - Zeigt die wahre Größe von Ordnern an.\n" % built_version(binary)


BANNER_TITLE = banner_title(dirorun.binary())


# --------------------------------------------------------------------------- output text

def after_banner(out):
    """What the program printed after its banner (which ends with an empty line)."""
    out = dirorun.text(out)
    start = out.index(BANNER_TITLE)
    return out[out.index("\n\n", start + len(BANNER_TITLE)) + 2:]


def rate_line(logical, on_disk):
    return "\tDurchschnittliche Kompressionsrate: %4.1f%%" % ((logical - on_disk) / logical * 100.0)


def expected_summary(files, folders, gross, total_files, total_folders, total, slack=0,
                     reparse=None, hard=None, compressed=None, sparse=None, streams=None):
    """The summary lines the program is to print, from figures worked out by a test.

    reparse is (files, folders) counted as symlinks or junctions; hard is (extra
    names, extra bytes); compressed and sparse are (count, logical size, size on
    disk); streams is (count, files with streams, folders with streams, bytes).
    A block left as None is not expected; the cluster line only when slack is not 0.
    """
    lines = [" ", "Brutto:", "\t%d Dateien, %d Ordner" % (files, folders), "\t" + pair(gross)]
    if reparse is not None:
        lines += ["Symlinks/Junctions:", "\t%d Dateien, %d Ordner" % reparse]
    if hard is not None:
        lines += ["Hardlinks:", "\t%d Dateien" % hard[0], "\t" + pair(hard[1])]
    if compressed is not None:
        count, logical, on_disk = compressed
        lines += ["Komprimiert:", "\t%d Dateien" % count, "\tUnkomprimiert: " + pair(logical),
                  "\tKomprimiert: " + pair(on_disk)]
        # No rate for nothing compressed: it would divide by zero.
        if logical:
            lines.append(rate_line(logical, on_disk))
    if sparse is not None:
        count, logical, on_disk = sparse
        lines += ["Sparse Files:", "\t%d Dateien" % count, "\tGesamtgröße: " + pair(logical),
                  "\tBelegt: " + pair(on_disk)]
    if streams is not None:
        count, in_files, in_folders, size = streams
        lines += ["Alternate Data Streams:",
                  "\t%d Streams in %d Dateien und %d Ordnern" % (count, in_files, in_folders),
                  "\t" + pair(size)]
        lines += ["Total:", "\t%d Dateien und Streams, %d Ordner" % (total_files, total_folders)]
    else:
        lines += ["Total:", "\t%d Dateien, %d Ordner" % (total_files, total_folders)]
    lines.append("\t" + pair(total))
    if slack:
        lines.append("\tInklusive Cluster-Verschnitt: " + pair(slack))
    # The summary ends its last line and then prints one empty line.
    return "\n".join(lines) + "\n\n"


# --------------------------------------------------------------------------- file system

def on_disk(path):
    """Bytes path takes on disk, as the program counts compressed and sparse files."""
    return os.lstat(path).st_blocks * 512


def _walk(root, with_folders):
    found = [root] if with_folders else []
    with os.scandir(root) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                found.extend(_walk(entry.path, with_folders))
            else:
                found.append(entry.path)
    return found


def walk_files(root):
    """Every file below root in the order a depth-first walk in listing order meets it.

    os.scandir reads the folder with getdents as the program does, so the order is the
    one the program sees; a folder is walked where the listing names it.
    """
    return _walk(root, False)


def walk_files_and_folders(root):
    """Every entry below root (root first) in the order the walk meets it."""
    return _walk(root, True)
