"""The walk under hard conditions: trees far deeper than PATH_MAX, names made of every
byte there is, a tree that changes while it is walked, and folders and files that the
running user may not read.  Every figure expected is worked out here from what the
test wrote."""

import fcntl
import multiprocessing
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import dirorun
from dirorun import run
from expected import expected_summary as summary_of
from sizes import clusters, pair

INDENT = b" " * 9


# --------------------------------------------------------------------------- helpers

def make_root(test):
    """A fresh folder that every user may enter, removed after the test."""
    root = tempfile.mkdtemp(prefix="dirometer-hard-")
    os.chmod(root, 0o755)
    test.addCleanup(remove_tree, root)
    return root


def remove_tree(root):
    """Removes root with everything below it: locked folders and paths beyond PATH_MAX
    too (chmod and rm walk with descriptors)."""
    subprocess.run(["chmod", "-R", "u+rwx", root], stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["rm", "-rf", root], check=False)


def cluster_of(path):
    return os.statvfs(path).f_frsize


def write_at(folder_fd, name, size):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=folder_fd)
    try:
        os.write(fd, bytes((i * 7 + 1) % 251 for i in range(size)))
    finally:
        os.close(fd)


def expected_summary(files, folders, size, slack, streams=None):
    """The summary the program prints, as bytes: streams is (count, in files, in
    folders, bytes) when the tree has any, each stream counted in the total."""
    total_files, total = files, size
    if streams is not None:
        total_files, total = files + streams[0], size + streams[3]
    return summary_of(files=files, folders=folders, gross=size, total_files=total_files,
                      total_folders=folders, total=total, slack=slack, streams=streams).encode()


def user_xattrs_work(folder):
    probe = os.path.join(folder, ".xattr-probe")
    open(probe, "wb").close()
    try:
        os.setxattr(probe, "user.probe", b"1")
        return True
    except OSError:
        return False
    finally:
        os.unlink(probe)


# Runs the program with a stack of 8 MiB and at most 1024 descriptors (the usual soft
# limit), which a walk that keeps one listing open per level must get past by itself.
LIMITS_WRAPPER = """
import os, resource, sys
stack_soft, stack_hard = resource.getrlimit(resource.RLIMIT_STACK)
wanted = 8 << 20
if stack_hard != resource.RLIM_INFINITY and stack_hard < wanted:
    wanted = stack_hard
resource.setrlimit(resource.RLIMIT_STACK, (wanted, stack_hard))
files_soft, files_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, files_hard), files_hard))
os.execv(sys.argv[1], sys.argv[1:])
"""


def run_stalling(args, env=None, timeout=120):
    """Runs the program with its standard output in a pipe of one page that is read
    slowly, so that the walk keeps stopping halfway, its listings open, while the tree
    changes.  Returns (status, stdout, stderr) like run()."""
    argv = [dirorun.binary()] + list(args)
    full_env = dict(os.environ)
    full_env.update(env or {})
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
                                env=full_env, start_new_session=True)
        try:
            fcntl.fcntl(proc.stdout.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        except OSError:
            pass
        chunks = []
        deadline = time.monotonic() + timeout
        while True:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            chunks.append(chunk)
            if time.monotonic() > deadline:
                proc.kill()
                raise AssertionError("the walk did not end within %s s" % timeout)
            time.sleep(0.02)
        proc.stdout.close()
        status = proc.wait()
        errors.seek(0)
        return status, b"".join(chunks), errors.read()


def run_limited(args, **kwargs):
    return run(["-c", LIMITS_WRAPPER, dirorun.binary()] + list(args), program=sys.executable, **kwargs)


# --------------------------------------------------------------------------- deep trees

class DeepTreeTest(unittest.TestCase):
    def make_chain(self, root, depth, name_of, files):
        """depth nested folders below root; files maps a depth (0: root itself) to the
        size of one file "file-<depth>" written there.  Made with descriptors, since the
        path calls fail beyond PATH_MAX.  Returns the paths of all folders, by depth."""
        paths = [root]
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for level in range(depth + 1):
                if level in files:
                    write_at(fd, "file-%d" % level, files[level])
                if level == depth:
                    break
                name = name_of(level)
                os.mkdir(name, dir_fd=fd)
                inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = inner
                paths.append(paths[-1] + "/" + name)
        finally:
            os.close(fd)
        return paths

    def test_300_levels_of_200_byte_names(self):
        root = make_root(self)
        files = {0: 10, 1: 4097, 100: 1, 200: 8192, 299: 123, 300: 60000}
        paths = self.make_chain(root, 300, lambda level: ("%03d" % level).ljust(200, "n"), files)
        self.assertGreater(len(paths[-1]), 60000)
        cluster = cluster_of(root)
        total = sum(files.values())
        slack = sum(clusters(size, cluster) for size in files.values())

        status, out, err = run([root], timeout=300)
        self.assertEqual((0, b""), (status, err))
        self.assertTrue(out.endswith(expected_summary(len(files), 301, total, slack)), out[-400:])

        # One subtotal line per folder, the deepest paths printed in full; each folder
        # holds the files at its depth and below.
        status, out, err = run(["-s:-1", root], timeout=300)
        self.assertEqual((0, b""), (status, err))
        lines = out.split(b"\n")
        subtotals = [line for line in lines if line.startswith(b">>> ")]
        self.assertEqual(301, len(subtotals))
        # Deepest first: a folder's line follows the lines of everything below it.
        for depth, line in zip(range(300, -1, -1), subtotals):
            below = sum(size for level, size in files.items() if level >= depth)
            self.assertEqual(b">>> %s: %s" % (os.fsencode(paths[depth]), pair(below).encode()), line,
                             "depth %d" % depth)

    def test_a_current_directory_beyond_path_max(self):
        root = make_root(self)
        files = {40: 77, 41: 5}
        paths = self.make_chain(root, 41, lambda level: ("%02d" % level).ljust(150, "c"), files)
        self.assertGreater(len(paths[40]), 6000)
        # The program starts in the deep folder (entered through descriptors), with no
        # folder argument, with "." and with the name of the folder below.
        enter = ("import os, sys\n"
                 "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                 "for name in sys.argv[2].split('/'):\n"
                 "    fd = os.open(name, os.O_RDONLY, dir_fd=fd)\n"
                 "os.fchdir(fd)\n"
                 "os.execv(sys.argv[3], sys.argv[3:])\n")
        relative = paths[40][len(root) + 1:]
        cluster = cluster_of(root)
        below = os.path.basename(paths[41])
        for args, folders, size in (([], 2, 82), (["."], 2, 82), ([below], 1, 5), (["-s:1", "."], 2, 82)):
            with self.subTest(args=args):
                status, out, err = run(["-c", enter, root, relative, dirorun.binary()] + args,
                                       program=sys.executable)
                self.assertEqual((0, b""), (status, err))
                slack = clusters(77, cluster) + clusters(5, cluster) if size == 82 else clusters(5, cluster)
                self.assertTrue(out.endswith(expected_summary(2 if size == 82 else 1, folders, size, slack)),
                                out[-400:])
                if "-s:1" in args:
                    self.assertIn(b"\n>>> %s: %s\n" % (os.fsencode(paths[40]), pair(82).encode()), out)

    def test_2000_levels_within_8_mib_of_stack_and_1024_descriptors(self):
        files_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if files_hard != resource.RLIM_INFINITY and files_hard < 2200:
            self.skipTest("the hard limit of %d descriptors is below the depth" % files_hard)
        root = make_root(self)
        files = {0: 3, 1000: 5000, 1999: 7, 2000: 11}
        paths = self.make_chain(root, 2000, lambda level: "d", files)
        cluster = cluster_of(root)
        slack = sum(clusters(size, cluster) for size in files.values())
        status, out, err = run_limited(["-s:2", root], timeout=300)
        self.assertEqual((0, b""), (status, err))
        self.assertTrue(out.endswith(expected_summary(4, 2001, sum(files.values()), slack)), out[-400:])
        # Depth 1 holds everything but the root's own file.
        self.assertIn(b">>> %s: %s\n" % (os.fsencode(paths[1]), pair(5018).encode()), out)


# --------------------------------------------------------------------------- names

def every_byte_name(byte):
    """A name of the one byte; "." alone names the folder itself, so it is "..."."""
    return b"..." if byte == 0x2E else bytes([byte])


ALL_BYTES = bytes(b for b in range(1, 256) if b != 0x2F)

MIXED_NAMES = [
    ALL_BYTES + b"Z",                          # 255 bytes: every byte there may be in a name
    b"\xff" * 255,                             # 255 bytes, none of them UTF-8
    b"\xc3\xa4" * 127 + b"x",                  # 255 bytes of valid two-byte UTF-8
    b"\xf0\x9f\x98\x80" * 63 + b"abc",         # 255 bytes of four-byte UTF-8
    bytes(reversed(ALL_BYTES)),
    b"half-\xc3(", b"\xed\xa0\x80surrogate", b"\xc0\xafoverlong", b"\xf4\x90\x80\x80beyond",
    b"cut\xe2\x82", b"line\nbreak\r\ttab", b"%s%n%d%%", b"co:lon", b"x:s:$DATA", b"y::$DATA",
    b"back\\slash", b" lead and trail ", b"-s:-1", b"**", b"?*?",
]


def byte_size(name):
    """A size that differs between names, from 1 to 509 bytes."""
    return 1 + sum(name) % 509


class NamesTest(unittest.TestCase):
    def setUp(self):
        self.root = make_root(self)
        self.streams_work = user_xattrs_work(self.root)
        self.cluster = cluster_of(self.root)

    def fill(self):
        """files/: one file per byte and the mixed names; dirs/: a folder per name with
        one file in it.  Returns (files, folders, bytes, clusters) as the walk counts them."""
        root = os.fsencode(self.root)
        os.mkdir(root + b"/files")
        os.mkdir(root + b"/dirs")
        names = [every_byte_name(b) for b in range(1, 256) if b != 0x2F] + MIXED_NAMES
        self.assertEqual(len(names), len(set(names)))
        self.names = names
        sizes = []
        files_fd = os.open(root + b"/files", os.O_RDONLY | os.O_DIRECTORY)
        dirs_fd = os.open(root + b"/dirs", os.O_RDONLY | os.O_DIRECTORY)
        try:
            for name in names:
                write_at(files_fd, name, byte_size(name))
                os.mkdir(name, dir_fd=dirs_fd)
                inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=dirs_fd)
                write_at(inner, b"f", 2 * byte_size(name))
                os.close(inner)
                sizes += [byte_size(name), 2 * byte_size(name)]
        finally:
            os.close(files_fd)
            os.close(dirs_fd)
        # The listing the program reads is the listing there is.
        self.assertEqual(sorted(names), sorted(os.listdir(root + b"/files")))
        return (len(sizes), 3 + len(names), sum(sizes), sum(clusters(s, self.cluster) for s in sizes))

    def test_every_name_is_counted_and_printed_byte_for_byte(self):
        files, folders, size, slack = self.fill()
        status, out, err = run(["-s:-1", self.root], timeout=300)
        self.assertEqual((0, b""), (status, err))
        self.assertTrue(out.endswith(expected_summary(files, folders, size, slack)), out[-400:])
        root = os.fsencode(self.root)
        for name in self.names:
            line = b">>> %s/dirs/%s: %s\n" % (root, name, pair(2 * byte_size(name)).encode())
            self.assertEqual(1, out.count(line), name)
        self.assertEqual(1, out.count(b"\n>>> %s/files: %s\n" % (
            root, pair(sum(byte_size(n) for n in self.names)).encode())))
        self.assertEqual(folders, out.count(b">>> "))

    def test_streams_on_such_files_are_listed_with_their_paths_as_on_disk(self):
        if not self.streams_work:
            self.skipTest("the file system here keeps no user attributes")
        files, folders, size, slack = self.fill()
        root = os.fsencode(self.root)
        # Every file of files/ gets a stream; one of them a stream whose own name is odd
        # (":" is shown as U+F03A, the other bytes as they are); a folder carries one too.
        stream_bytes = 0
        odd = b"odd\xff\n\x01:x"
        for name in self.names:
            os.setxattr(root + b"/files/" + name, b"user.s", b"v" * 10, follow_symlinks=False)
            stream_bytes += 10
            slack += clusters(10, self.cluster)
        os.setxattr(root + b"/files/" + MIXED_NAMES[0], b"user." + odd, b"w" * 300)
        os.setxattr(root + b"/dirs/" + MIXED_NAMES[1], b"user.s", b"f" * 20)
        stream_bytes += 320
        slack += clusters(300, self.cluster) + clusters(20, self.cluster)
        count = len(self.names) + 2

        status, out, err = run(["-a", self.root], timeout=300)
        self.assertEqual((0, b""), (status, err))
        self.assertTrue(out.endswith(expected_summary(
            files, folders, size, slack, streams=(count, len(self.names), 1, stream_bytes))), out[-600:])
        plain = INDENT + b":s:$DATA - " + pair(10).encode() + b"\n"
        for name in self.names[1:]:
            block = b"STREAMS: %s/files/%s\n%s" % (root, name, plain)
            if name == MIXED_NAMES[0]:
                continue
            self.assertEqual(1, out.count(block), name)
        listed = os.listxattr(root + b"/files/" + MIXED_NAMES[0])
        shown = {b"user.s": plain,
                 b"user." + odd: INDENT + b":odd\xff\n\x01\xef\x80\xbax:$DATA - " + pair(300).encode() + b"\n"}
        block = b"STREAMS: %s/files/%s\n" % (root, MIXED_NAMES[0]) + b"".join(
            shown[os.fsencode(attribute)] for attribute in listed)
        self.assertEqual(1, out.count(block))
        self.assertEqual(1, out.count(b"STREAMS: %s/dirs/%s\n%s" % (
            root, MIXED_NAMES[1], INDENT + b":s:$DATA - " + pair(20).encode() + b"\n")))
        self.assertEqual(len(self.names) + 1, out.count(b"STREAMS: "))


# --------------------------------------------------------------------------- a changing tree

class Mutator:
    """Creates, rewrites, renames and deletes files, folders, links and streams below
    root until stopped, so that entries vanish and change between every two calls.
    A process of its own, so that it keeps up with the walk."""

    def __init__(self, root, seed):
        self.root = root
        self.seed = seed
        # Forked, so that the child starts with this object as it is.
        context = multiprocessing.get_context("fork")
        self.stopping = context.Event()
        self.operations = context.Value("l", 0)
        self.process = context.Process(target=self.loop, daemon=True)

    def start(self):
        self.process.start()

    def pick_folder(self, rng):
        folder = self.root
        for _ in range(rng.randint(0, 3)):
            try:
                subs = [e.path for e in os.scandir(folder) if e.is_dir(follow_symlinks=False)]
            except OSError:
                break
            if not subs:
                break
            folder = rng.choice(subs)
        return folder

    def step(self, rng):
        folder = self.pick_folder(rng)
        # Half of the time an entry that is there, the walk's as well as our own.
        existing = os.listdir(folder) if rng.random() < 0.5 else []
        name = os.path.join(folder, rng.choice(existing) if existing else "m%d" % rng.randint(0, 40))
        action = rng.randint(0, 11)
        if action <= 2:
            with open(name, "wb") as f:
                f.write(b"m" * rng.randint(0, 20000))
        elif action == 3:
            os.mkdir(name)
            for i in range(rng.randint(0, 5)):
                with open(os.path.join(name, "i%d" % i), "wb") as f:
                    f.write(b"i" * i * 100)
        elif action <= 5:
            # Files go, and folders that we made; the tree keeps its size.
            if not os.path.isdir(name) or os.path.islink(name):
                if not os.path.basename(name).startswith("f") or rng.random() < 0.1:
                    os.unlink(name)
            elif os.path.basename(name).startswith("m"):
                shutil.rmtree(name)
        elif action == 6:
            # Whole subtrees move, also the folders the walk is in.
            source = self.pick_folder(rng)
            if source != self.root:
                os.rename(source, os.path.join(self.pick_folder(rng), "r%d" % rng.randint(0, 40)))
        elif action == 7:
            os.symlink(rng.choice(["..", "m1", "/nowhere", "."]), name)
        elif action == 8:
            os.setxattr(name, "user.m%d" % rng.randint(0, 3), b"x" * rng.randint(0, 900), follow_symlinks=False)
        elif action == 9:
            os.removexattr(name, "user.m%d" % rng.randint(0, 3), follow_symlinks=False)
        elif action == 10:
            os.link(name, os.path.join(folder, "h%d" % rng.randint(0, 40)))
        else:
            # A file turns into a folder under the same name, or back.
            if os.path.isdir(name) and not os.path.islink(name):
                os.rmdir(name)
                open(name, "wb").close()
            else:
                os.unlink(name)
                os.mkdir(name)

    def loop(self):
        rng = random.Random(self.seed)
        while not self.stopping.is_set():
            try:
                self.step(rng)
            except OSError:
                pass
            with self.operations.get_lock():
                self.operations.value += 1

    def stop(self):
        self.stopping.set()
        self.process.join(30)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()


class ChangingTreeTest(unittest.TestCase):
    def test_walks_of_a_tree_that_changes_meanwhile(self):
        root = make_root(self)
        streams = user_xattrs_work(root)
        for d in range(60):
            folder = os.path.join(root, "d%02d" % d)
            os.mkdir(folder)
            for f in range(60):
                path = os.path.join(folder, "f%02d" % f)
                with open(path, "wb") as out:
                    out.write(b"f" * (d * 60 + f))
                if streams:
                    # Two lines of -a output per file: the walk's output fills its pipe.
                    os.setxattr(path, "user.s", b"s" * f)
            os.mkdir(os.path.join(folder, "inner"))
        mutators = [Mutator(root, seed) for seed in (1, 2, 3)]
        for mutator in mutators:
            mutator.start()
            self.addCleanup(mutator.stop)
        prefix = b"*** " + os.fsencode(root)
        option_sets = [[], ["-a"], ["-s:-1", "-a", "-l"], ["-la", "-j"], ["-a", "-c", "-p"], ["-s:2"]]
        reported = 0
        for round_ in range(3):
            for options in option_sets:
                with self.subTest(round=round_, options=options):
                    runner = run_stalling if round_ > 0 else run
                    status, out, err = runner(options + [root], env={"LC_ALL": "C"}, timeout=120)
                    self.assertEqual(0, status, err[-2000:])
                    # Every failure is one line naming an entry of the tree and its reason.
                    for line in err.split(b"\n")[:-1]:
                        self.assertTrue(line.startswith(prefix), line)
                        self.assertRegex(line, rb"^\*\*\* /.*: [A-Z][^:]*$")
                    if err:
                        self.assertTrue(err.endswith(b"\n"))
                    reported += err.count(b"\n")
                    summary = dirorun.parse_summary(out)
                    self.assertEqual(["Brutto", "Total"], [t for t in summary.order if t in ("Brutto", "Total")])
                    self.assertRegex(summary["Brutto"][0], r"^\d+ Dateien, \d+ Ordner$")
                    self.assertTrue(out.endswith(b"\n\n"))
        for mutator in mutators:
            mutator.stop()
            self.assertGreater(mutator.operations.value, 100)
        # The walks did meet entries that vanished under them.
        self.assertGreater(reported, 0)


# --------------------------------------------------------------------------- another user

def nobody_can_run():
    if os.geteuid() != 0:
        return "needs root to run the program as nobody"
    try:
        dirorun.as_user_prefix("nobody")
    except (KeyError, RuntimeError) as error:
        return "cannot change the user: %s" % error
    return None


@unittest.skipIf(nobody_can_run(), nobody_can_run() or "")
class UnreadableTest(unittest.TestCase):
    def test_each_unreadable_entry_is_reported_once_and_the_rest_counted(self):
        root = make_root(self)
        sizes = {}

        def write(relative, size, mode=0o644):
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"u" * size)
            os.chmod(path, mode)
            return path

        # Counted: readable files, a file nobody may read or write (its folder tells its
        # size), and a folder nobody may list that holds nothing the walk needs.
        for relative, size, mode in [("top.bin", 1000, 0o644), ("open/a", 2000, 0o644),
                                     ("open/deeper/b", 3000, 0o644), ("open/locked-file", 4000, 0o000),
                                     ("locked-file-at-top", 5000, 0o000)]:
            write(relative, size, mode)
            sizes[relative] = size
        # Reported, once each, with nothing of their contents counted.
        write("locked/inner/secret", 100)
        write("readable-no-search/f1", 200)
        write("readable-no-search/f2", 300)
        write("no-search/g", 400)
        write("search-only/h", 500)
        os.mkdir(os.path.join(root, "locked/empty-inside"))
        modes = {"locked": 0o000, "readable-no-search": 0o444, "no-search": 0o666, "search-only": 0o111}
        for relative, mode in modes.items():
            os.chmod(os.path.join(root, relative), mode)
        cluster = cluster_of(root)

        status, out, err = run(["-s:2", root], user="nobody", env={"LC_ALL": "C"}, timeout=120)
        self.assertEqual(0, status)
        expected_errors = sorted(b"*** %s/%s: Permission denied" % (os.fsencode(root), name.encode())
                                 for name in modes)
        self.assertEqual(expected_errors, sorted(err.split(b"\n")[:-1]))
        self.assertTrue(err.endswith(b"\n"))
        # Folders: the root, open, open/deeper and the four that cannot be looked into.
        total = sum(sizes.values())
        slack = sum(clusters(size, cluster) for size in sizes.values())
        self.assertTrue(out.endswith(expected_summary(len(sizes), 7, total, slack)), out[-400:])
        for name in modes:
            self.assertIn(b"\n>>> %s/%s: 0 Bytes (0 Bytes)\n" % (os.fsencode(root), name.encode()), out)
        self.assertIn(b"\n>>> %s/open: %s\n" % (os.fsencode(root), pair(9000).encode()), out)

        # The same tree walked by root, who may read everything: nothing is reported.
        status, out, err = run([root], env={"LC_ALL": "C"}, timeout=120)
        self.assertEqual((0, b""), (status, err))
        everything = total + 100 + 200 + 300 + 400 + 500
        slack += sum(clusters(size, cluster) for size in (100, 200, 300, 400, 500))
        self.assertTrue(out.endswith(expected_summary(len(sizes) + 5, 9, everything, slack)), out[-400:])


if __name__ == "__main__":
    unittest.main()
