#!/usr/bin/env python3
"""The walk of a read-only ntfs-3g volume from its MFT records against the walk through
the mount (DIROMETER_NTFS_RECORDS=0) and du -s on the same mount.

    bench/ntfs_records.py IMAGE [IMAGE ...]

Each image (an NTFS volume, left unchanged) is mounted read-only by ntfs-3g with streams as
extended attributes. Warm: RUNS rounds (5), the programs alternating, after one round
that fills the caches. Cold: COLD_RUNS rounds (3), each program after a fresh mount and with
the image's pages dropped from the page cache (posix_fadvise, so that nothing else on the
machine loses its cache). The mount's own caches of entries last about a second, so du -s
in the alternation is not warm in them: it is also run twice at once, the second timed.
Printed: the median seconds and the median of the per-round ratios
to du -s; and whether the two walks' outputs are the same. Needs root (mount).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DIROMETER = os.environ.get("DIROMETER") or os.path.join(HERE, "..", "build", "dirometer")
RUNS = int(os.environ.get("RUNS", "5"))
COLD_RUNS = int(os.environ.get("COLD_RUNS", "3"))

PROGRAMS = [
    ("records", [DIROMETER, "-q"], {}),
    ("mount", [DIROMETER, "-q"], {"DIROMETER_NTFS_RECORDS": "0"}),
    ("du -s", ["du", "-s"], {}),
]
# WITHOUT_MOUNT=1 leaves out the walk through the mount (minutes on a large volume).
if os.environ.get("WITHOUT_MOUNT") == "1":
    PROGRAMS = [PROGRAMS[0], PROGRAMS[2]]
DU = len(PROGRAMS) - 1


def mount(image, point):
    subprocess.run(["ntfs-3g", "-o", "ro,streams_interface=xattr", image, point], check=True)


def unmount(point):
    for _ in range(50):
        if subprocess.run(["umount", point]).returncode == 0:
            return
        time.sleep(0.2)
    raise RuntimeError("cannot unmount " + point)


def drop_pages(image):
    fd = os.open(image, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def timed(argv, env, root):
    full_env = dict(os.environ, **env)
    start = time.monotonic()
    done = subprocess.run(argv + [root], env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = time.monotonic() - start
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (argv, done.stderr[-500:]))
    return took, done.stdout


def report(kind, seconds):
    du = seconds["du -s"]
    for label, _, _ in PROGRAMS:
        ratios = [s / d for s, d in zip(seconds[label], du)]
        print("  %-5s %-8s median %7.3f s  %.3fx du -s  (rounds: %s)" % (
            kind, label, statistics.median(seconds[label]), statistics.median(ratios),
            " ".join("%.3f" % s for s in seconds[label])))


def measure(image):
    point = tempfile.mkdtemp(prefix="dirometer-bench-ntfs-records-")
    try:
        mount(image, point)
        try:
            _, records = timed(*PROGRAMS[0][1:], point)
            if DU == 2:
                _, through = timed(*PROGRAMS[1][1:], point)
                print("%s: outputs %s" % (image, "identical" if records == through else "DIFFERENT"))
            warm = {label: [] for label, _, _ in PROGRAMS}
            again = []
            for round_ in range(RUNS):
                order = PROGRAMS[round_ % len(PROGRAMS):] + PROGRAMS[:round_ % len(PROGRAMS)]
                for label, argv, env in order:
                    warm[label].append(timed(argv, env, point)[0])
                # du at once again, while the mount's caches still hold what it asked.
                timed(*PROGRAMS[DU][1:], point)
                again.append(timed(*PROGRAMS[DU][1:], point)[0])
        finally:
            unmount(point)
        report("warm", warm)
        ratios = [s / d for s, d in zip(warm["records"], again)]
        print("  warm  du -s run twice at once: the second median %.3f s; records %.3fx that" % (
            statistics.median(again), statistics.median(ratios)))
        cold = {label: [] for label, _, _ in PROGRAMS}
        for round_ in range(COLD_RUNS):
            order = PROGRAMS[round_ % len(PROGRAMS):] + PROGRAMS[:round_ % len(PROGRAMS)]
            for label, argv, env in order:
                drop_pages(image)
                mount(image, point)
                try:
                    cold[label].append(timed(argv, env, point)[0])
                finally:
                    unmount(point)
        report("cold", cold)
    finally:
        os.rmdir(point)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    for image in sys.argv[1:]:
        measure(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
