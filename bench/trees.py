"""The walk benchmark's trees, made once and reused.

Generated trees (mixed, links, wide, million, chains) lie in BENCH_DIR/trees/NAME; beside each
NAME.stamp (JSON) records the generator's version and what the tree holds. The stamp is written
last, so a tree cut short (or made by an older generator) has no valid stamp and is made again.
Everything is drawn from fixed seeds: the same tree on every machine.

A copied tree (usr: this machine's /usr) has no copy in BENCH_DIR/trees: its only copy is its
ext4 image (see cold_image), mounted for the warm runs too, so that the real-world names, links
and sizes are walked on a file system of the benchmark's own. Its stamp holds the census of the
source, taken once.
"""

import json
import os
import random
import shutil
import time

# Raise when the generator changes what it makes: old trees and images are then made again.
GENERATOR_VERSION = 2

MIXED_FILES = 100_000
LINKS_FILES = 50_000
LINKS_FOLDERS = 300
WIDE_FILES = 200_000
MILLION_FILES = 1_000_000
CHAINS = 100
CHAIN_LENGTH = 100

# Names as people give them; every few names carry letters outside ASCII.
WORDS = ["bericht", "daten", "foto", "notiz", "backup", "projekt", "index", "cache", "src",
         "lib", "test", "build", "module", "config", "log", "archiv", "mail", "musik"]
UNICODE_WORDS = ["Größe", "Ärger", "Straße", "Übersicht", "日本", "日本語のメモ", "😀",
                 "Café_☕", "naïve", "Ελληνικά", "🚀launch", "Maß_und_Öl"]
EXTENSIONS = ["", ".txt", ".dat", ".jpg", ".c", ".h", ".json", ".log", ".md", ".bin", ".xml"]


def _name(rng, index):
    word = rng.choice(UNICODE_WORDS) if rng.random() < 0.06 else rng.choice(WORDS)
    return "%s_%d%s" % (word, index, rng.choice(EXTENSIONS))


def _file_size(rng):
    """Mostly a few KiB or less, some larger, a few up to 1 MiB."""
    roll = rng.random()
    if roll < 0.04:
        return 0
    if roll < 0.80:
        return rng.randint(1, 4096)
    if roll < 0.98:
        return rng.randint(4097, 16384)
    if roll < 0.998:
        return rng.randint(16385, 256 * 1024)
    return rng.randint(256 * 1024, 1024 * 1024)


_CONTENT = bytes((i * 131 + 7) % 251 + 1 for i in range(1 << 20))


def _write_file(path, size):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        if size:
            os.write(fd, _CONTENT[:size])
    finally:
        os.close(fd)


def make_mixed(root, scale=1, seed=20261224, on_folder=None):
    """The mixed tree, or SCALE times as much of it (the same kinds of folders, links and
    streams, SCALE times as many). ON_FOLDER(path), if given, may mark a new folder
    before it is filled (on NTFS: compressed); it draws from no RNG of the tree."""
    rng = random.Random(seed)
    if not os.path.isdir(root):
        os.mkdir(root)
    folders = [(root, 0)]  # (path, depth)

    def new_folder(parent, depth):
        word = rng.choice(UNICODE_WORDS) if rng.random() < 0.06 else rng.choice(WORDS)
        path = os.path.join(parent, "%s-%d" % (word, len(folders)))
        os.mkdir(path)
        if on_folder is not None:
            on_folder(path)
        folders.append((path, depth))
        return path

    def some_parent(max_depth=12):
        # Half the time near the folders made last (trees grow in clusters), else anywhere.
        pool = folders[-40:] if rng.random() < 0.5 else folders
        path, depth = rng.choice(pool)
        return (path, depth) if depth < max_depth else folders[0]

    # The path of every file made, in order; a file given a second name is listed again.
    files = []

    def fill(folder, count):
        for _ in range(count):
            path = os.path.join(folder, _name(rng, len(files)))
            size = _file_size(rng)
            _write_file(path, size)
            files.append(path)

    hard_links = 1000 * scale
    symlinks = 300 * scale
    ordinary = MIXED_FILES * scale - hard_links

    # A few very large folders, some of hundreds of entries.
    for count in (10_000, 5_000, 2_500) * scale:
        parent, depth = some_parent()
        fill(new_folder(parent, depth + 1), count)
    for _ in range(40 * scale):
        parent, depth = some_parent()
        fill(new_folder(parent, depth + 1), rng.randint(100, 900))
    # Four chains 60 levels deep, one file on each level.
    for _ in range(4):
        parent, depth = some_parent()
        for level in range(60):
            parent = new_folder(parent, depth + 1 + level)
            fill(parent, 1)
    # The rest in small folders of 1 to 90 entries; some folders hold only folders. So many
    # folders for so many files that du -s makes 1.17 system calls per entry, as on the
    # trees our figures were first taken on.
    while len(files) < ordinary:
        parent, depth = some_parent()
        folder = new_folder(parent, depth + 1)
        if rng.random() < 0.08:
            continue
        fill(folder, min(rng.randint(1, 90), ordinary - len(files)))

    # A few sparse files: large sizes, little data.
    for path in rng.sample(files, 12 * scale):
        with open(path, "r+b") as out:
            out.truncate(rng.randint(1, 64) << 20)
    # Second names for some files, in other folders.
    for target in rng.sample(files, hard_links):
        folder, _ = rng.choice(folders)
        os.link(target, os.path.join(folder, "link_" + _name(rng, len(files))))
        files.append(target)
    # Symbolic links to files and folders, relative and absolute; some dangle.
    for index in range(symlinks):
        folder, _ = rng.choice(folders)
        roll = rng.random()
        if roll < 0.1:
            target = "nirgendwo/" + _name(rng, index)
        elif roll < 0.6:
            target = os.path.relpath(rng.choice(files), folder)
        elif roll < 0.9:
            target = os.path.relpath(rng.choice(folders)[0], folder)
        else:
            # Outside the tree, and the same wherever the tree lies.
            target = rng.choice(["/usr/share/doc", "/etc/hostname", "/tmp", "/"])
        os.symlink(target, os.path.join(folder, "sym_" + _name(rng, index)))
    # Named streams: user.* extended attributes on a few files and folders (ext4 keeps all of
    # an inode's attributes in one block, so they stay small).
    for path in (rng.sample(files, 200 * scale)
                 + [path for path, _ in rng.sample(folders, 10 * scale)]):
        for number in range(rng.randint(1, 3)):
            os.setxattr(path, "user.stream%d" % number, _CONTENT[:rng.randint(10, 1000)],
                        follow_symlinks=False)


def _make_links(root):
    rng = random.Random(50000)
    os.mkdir(root)
    folders = [os.path.join(root, "ordner_%03d" % i) for i in range(LINKS_FOLDERS)]
    for folder in folders:
        os.mkdir(folder)
    for index in range(LINKS_FILES):
        first = index % LINKS_FOLDERS
        # The second name lies in another folder, never the first's.
        second = (first + 1 + (index // LINKS_FOLDERS) % (LINKS_FOLDERS - 1)) % LINKS_FOLDERS
        path = os.path.join(folders[first], "datei_%05d.a" % index)
        _write_file(path, rng.randint(0, 2048))
        os.link(path, os.path.join(folders[second], "datei_%05d.b" % index))


def _make_wide(root):
    os.mkdir(root)
    for index in range(WIDE_FILES):
        _write_file(os.path.join(root, "leer_%06d" % index), 0)


def _make_million(root):
    """A million files in folders of mixed sizes: most of a few or a few dozen files, some of
    hundreds or thousands, a few of tens of thousands; up to eight levels deep. Most files are
    empty, so that the tree's image stays small."""
    rng = random.Random(1_000_000)
    os.mkdir(root)
    folders = [(root, 0)]
    made = 0
    while made < MILLION_FILES:
        pool = folders[-50:] if rng.random() < 0.5 else folders
        parent, depth = rng.choice(pool)
        if depth >= 8:
            parent, depth = root, 0
        folder = os.path.join(parent, "ordner_%d" % len(folders))
        os.mkdir(folder)
        folders.append((folder, depth + 1))
        roll = rng.random()
        if roll < 0.5:
            count = rng.randint(1, 20)
        elif roll < 0.85:
            count = rng.randint(21, 200)
        elif roll < 0.98:
            count = rng.randint(201, 2000)
        else:
            count = rng.randint(2001, 20000)
        for _ in range(min(count, MILLION_FILES - made)):
            size = rng.randint(1, 4096) if rng.random() < 0.3 else 0
            _write_file(os.path.join(folder, "datei_%07d" % made), size)
            made += 1


def _make_chains(root):
    """Deep narrow trees: CHAINS chains of CHAIN_LENGTH nested folders, one small file on
    every level."""
    os.mkdir(root)
    for chain in range(CHAINS):
        folder = os.path.join(root, "kette_%03d" % chain)
        for level in range(CHAIN_LENGTH):
            if level:
                folder = os.path.join(folder, "ebene_%03d" % level)
            os.mkdir(folder)
            _write_file(os.path.join(folder, "datei"), 100)


MAKERS = {"mixed": make_mixed, "links": _make_links, "wide": _make_wide,
          "million": _make_million, "chains": _make_chains}
# Trees copied from this machine, by the folder they copy.
COPIED = {"usr": "/usr"}
DESCRIPTIONS = {
    "mixed": "mixed tree",
    "links": "links tree",
    "wide": "wide folder",
    "million": "million files",
    "chains": "deep chains",
    "usr": "copy of /usr",
}


def census(root):
    """What a tree holds, counted by walking it without following links.

    entries: every name below the root (files, folders, symbolic links), each hard link's
    name once more; bytes: the sum of the files' sizes, each inode once.
    """
    counts = {"files": 0, "folders": 0, "symlinks": 0, "entries": 0, "bytes": 0,
              "allocated": 0}
    seen = set()
    pending = [root]
    while pending:
        with os.scandir(pending.pop()) as listing:
            for entry in listing:
                st = entry.stat(follow_symlinks=False)
                counts["entries"] += 1
                if entry.is_symlink():
                    counts["symlinks"] += 1
                elif entry.is_dir(follow_symlinks=False):
                    counts["folders"] += 1
                    counts["allocated"] += st.st_blocks * 512
                    pending.append(entry.path)
                else:
                    counts["files"] += 1
                    if (st.st_dev, st.st_ino) not in seen:
                        seen.add((st.st_dev, st.st_ino))
                        counts["bytes"] += st.st_size
                        counts["allocated"] += st.st_blocks * 512
    return counts


def _read_stamp(path):
    try:
        with open(path, encoding="utf-8") as stamp:
            data = json.load(stamp)
    except (OSError, ValueError):
        return None
    return data if data.get("version") == GENERATOR_VERSION else None


def _ensure_copied(trees, name, log):
    """A copied tree's source and census, the census taken once: (source, census)."""
    source = COPIED[name]
    stamp_path = os.path.join(trees, name + ".stamp")
    stamp = _read_stamp(stamp_path)
    if stamp is not None and stamp.get("source") == source:
        return source, stamp["census"]
    log("counting %s for the %s ..." % (source, DESCRIPTIONS[name]))
    os.makedirs(trees, exist_ok=True)
    counts = census(source)
    with open(stamp_path + ".new", "w", encoding="utf-8") as new:
        json.dump({"version": GENERATOR_VERSION, "made": time.time(), "source": source,
                   "census": counts}, new)
    os.replace(stamp_path + ".new", stamp_path)
    return source, counts


def ensure(bench_dir, name, log=print):
    """The tree NAME, made if it is missing or incomplete: (root, census). A copied tree's
    root is its source, which only its image copies."""
    trees = os.path.join(bench_dir, "trees")
    if name in COPIED:
        return _ensure_copied(trees, name, log)
    root = os.path.join(trees, name)
    stamp_path = root + ".stamp"
    stamp = _read_stamp(stamp_path)
    if stamp is not None and os.path.isdir(root):
        return root, stamp["census"]
    log("making the %s in %s ..." % (DESCRIPTIONS[name], root))
    os.makedirs(trees, exist_ok=True)
    if os.path.exists(stamp_path):
        os.unlink(stamp_path)
    if os.path.lexists(root):
        shutil.rmtree(root)
    MAKERS[name](root)
    counts = census(root)
    with open(stamp_path + ".new", "w", encoding="utf-8") as stamp:
        # The time tells this tree from an earlier one with the same census, so that an
        # image made from that one is made again.
        json.dump({"version": GENERATOR_VERSION, "made": time.time(), "census": counts}, stamp)
    os.replace(stamp_path + ".new", stamp_path)
    return root, counts


def stamp_text(bench_dir, name):
    """The stamp's contents, which an image made from the tree keeps to know its source."""
    with open(os.path.join(bench_dir, "trees", name + ".stamp"), encoding="utf-8") as stamp:
        return stamp.read()
