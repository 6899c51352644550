"""Symbolic links off NTFS are reported as the system reads them, with the read-ahead
helpers and without, and cost the walk no calls of its own beyond what it needs: one
descriptor per link, for the look at its target on the link's own mount (a target on
another mount is looked at by a child process, the helpers each asking one of a few at
once), and what a helper has fetched (the look at its target, its text) the walk does
not ask again. A link whose target lies on a hung file system holds the walk up for a
moment only. A link that the walk reads itself and that is swapped between its listing
and its reparse query is reported as the system answers then (one a helper has read is
reported as the listing met it)."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

import dirorun
import failing_fs

# The room in which a helper reads a link's text (read_ahead.h); longer texts the walk reads.
FETCHED_LINK_ROOM = 64
LINKS_PER_FOLDER = 150


def link_text(index, kind):
    """The text of a link of a kind; bytes, as the link holds them."""
    if kind == "file":
        return b"../targets/file-%d" % (index % 5)
    if kind == "folder":
        return b"../targets/folder-%d" % (index % 3)
    if kind == "absolute":
        return b"/"
    if kind == "dangling":
        return b"nowhere-%03d" % index
    if kind == "odd":
        return b"bad-\xff\xfe-%03d" % index  # no UTF-8
    if kind == "beyond_room":
        return b"%03d-" % index + b"r" * (FETCHED_LINK_ROOM + 20)
    if kind == "room_filled":
        return b"%03d-" % index + b"f" * (FETCHED_LINK_ROOM - 4)
    if kind == "near_path_max":
        return b"%03d-" % index + b"p" * 4000
    raise ValueError(kind)


# Mostly short links, as real trees hold; a few of every other kind.
KINDS = (["file"] * 4 + ["folder"] * 3 + ["dangling"] * 3 + ["absolute", "odd", "beyond_room", "room_filled"]
         + ["near_path_max"])


def make_tree(test):
    """A tree of 2 x 150 links of every kind between a few files and folders; returns
    (root, {link path: text}) as bytes."""
    root = os.fsencode(tempfile.mkdtemp(prefix="dirometer-links-"))
    test.addCleanup(shutil.rmtree, root, ignore_errors=True)
    os.chmod(root, 0o755)
    targets = os.path.join(root, b"targets")
    os.mkdir(targets)
    for i in range(5):
        with open(os.path.join(targets, b"file-%d" % i), "wb") as f:
            f.write(b"t" * (100 + i))
    for i in range(3):
        os.mkdir(os.path.join(targets, b"folder-%d" % i))
    links = {}
    for folder in (b"links-a", b"links-b"):
        os.mkdir(os.path.join(root, folder))
        for index in range(LINKS_PER_FOLDER):
            kind = KINDS[index % len(KINDS)]
            # Names differ across folders: a traced call names its link by its name alone.
            path = os.path.join(root, folder, b"%s-%03d-%s" % (folder, index, kind.encode()))
            os.symlink(link_text(index, kind), path)
            links[path] = link_text(index, kind)
            if index % 10 == 0:
                with open(os.path.join(root, folder, b"plain-%03d" % index), "wb") as f:
                    f.write(b"p" * index)
    return root, links


class LinkReportTest(unittest.TestCase):
    def setUp(self):
        self.root, self.links = make_tree(self)

    def test_every_link_is_listed_with_its_text_with_and_without_helpers(self):
        helped = dirorun.run(["-j", "-s:2", self.root])
        alone = dirorun.run(["-j", "-s:2", self.root], preexec_fn=dirorun.one_processor)
        self.assertEqual(alone, helped)
        status, out, err = helped
        self.assertEqual((0, b""), (status, err))
        listed = {}
        for line in out.split(b"\n"):
            if line.startswith(b"SYMLINK: "):
                path, _, target = line[len(b"SYMLINK: "):].partition(b" -> ")
                listed[path] = target
        self.assertEqual(sorted(self.links), sorted(listed))
        for path, text in self.links.items():
            if len(text) <= 4000:
                self.assertEqual(text, listed[path], path)
            else:
                # A text longer than a reparse buffer holds twice is shortened.
                self.assertTrue(text.startswith(listed[path]) and len(listed[path]) > 4000, path)
        # Links to folders are folders, the others files, as their targets tell.
        summary = dirorun.parse_summary(out)
        to_folders = sum(1 for text in self.links.values() if text.startswith(b"../targets/folder") or text == b"/")
        self.assertEqual("%d Dateien, %d Ordner" % (len(self.links) - to_folders, to_folders),
                         summary["Symlinks/Junctions"][0])


# What each traced call of the walk was, for the link it names: name -> [call, ...].
TRACED = "execve,openat,openat2,close,fstat,newfstatat,statx,readlinkat"
CALL = re.compile(rb"^(\d+) +(\w+)\((.*)$")
NAMED = re.compile(rb'^(?:AT_FDCWD|\d+), "([^"]*)"')


def traced_calls(trace):
    """[(thread id, call, name it names or None)] of an strace -f log; the walk's
    thread is the one that started the program."""
    calls = []
    with open(trace, "rb") as f:
        for line in f.read().splitlines():
            match = CALL.match(line)
            if match is None:
                continue  # "<... resumed>" lines end calls already counted
            named = NAMED.match(match.group(3))
            calls.append((int(match.group(1)), match.group(2).decode(), named.group(1) if named else None))
    return calls


@unittest.skipUnless(shutil.which("strace"), "strace is needed to see the calls")
class LinkCallsTest(unittest.TestCase):
    def setUp(self):
        self.root, self.links = make_tree(self)
        self.names = {os.path.basename(path): text for path, text in self.links.items()}

    def trace(self, preexec_fn=None):
        """(walker's calls, helpers' calls) of a walk: [(call, name)] each."""
        trace = self.root + b".trace"
        self.addCleanup(lambda: os.path.exists(trace) and os.unlink(trace))
        # A leak check cannot stop the threads of a traced process: a sanitized build is
        # checked for everything else.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=" + TRACED, "-o", trace, dirorun.binary(), "-q",
                        self.root], preexec_fn=preexec_fn, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=300, env=env)
        calls = traced_calls(trace)
        walker = [tid for tid, call, _ in calls if call == "execve"][0]
        return ([(call, name) for tid, call, name in calls if tid == walker],
                [(call, name) for tid, call, name in calls if tid != walker])

    def assertOneDescriptorPerLook(self, walker):
        # No open of a link but the look at its target, and far fewer other descriptors
        # examined or closed than there are links.
        self.assertEqual([], [name for call, name in walker if call == "openat" and name in self.names])
        looks = len([1 for call, name in walker if call == "openat2" and name in self.names])
        for examined in ("close", "fstat"):
            self.assertLess(len([1 for call, _ in walker if call == examined]), looks + len(self.names) // 4,
                            examined)
        self.assertLess(len([1 for call, name in walker if call == "newfstatat" and name == b""]),
                        looks + len(self.names) // 4)

    def test_alone_the_walk_describes_a_link_and_reads_it_once(self):
        walker, others = self.trace(preexec_fn=dirorun.one_processor)
        # No helper (a sanitizer may have a thread of its own, which names no link); only
        # the look at "/" may leave the mount of the tree, for a thread of its own.
        self.assertEqual([], [name for call, name in others
                              if name in self.names and (call, self.names[name]) != ("newfstatat", b"/")])
        self.assertOneDescriptorPerLook(walker)
        for name in self.names:
            per_link = sorted(call for call, named in walker if named == name)
            self.assertEqual(["openat2", "readlinkat", "statx"], per_link, name)

    @unittest.skipUnless(dirorun.several_processors(), "the helpers need a second processor")
    def test_what_a_helper_fetched_the_walk_does_not_ask_again(self):
        walker, helpers = self.trace()
        self.assertOneDescriptorPerLook(walker)
        fetched = {name for call, name in helpers if call == "readlinkat" and name in self.names
                   and len(self.names[name]) < FETCHED_LINK_ROOM}
        # The helpers are ahead of the walk for most entries of a folder this large.
        self.assertGreater(len(fetched), len(self.names) // 4)
        asked_again = [(call, name) for call, name in walker
                       if name in fetched and call in ("readlinkat", "newfstatat", "statx", "openat", "openat2")]
        self.assertEqual([], asked_again)
        # A text beyond the room is read by the walk, once.
        for name, text in self.names.items():
            if len(text) >= FETCHED_LINK_ROOM:
                self.assertEqual(1, walker.count(("readlinkat", name)), name)


class SwappedLinkTest(unittest.TestCase):
    """A folder holding one link (too few entries for the helpers) whose link is swapped
    right before its reparse query."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dirometer-swapped-link-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.chmod(self.root, 0o755)
        self.link = os.path.join(self.root, "l")

    def test_the_reparse_query_reports_what_took_the_links_place(self):
        not_a_reparse_point = "*** %s: The file or folder is not a reparse point.\n" % self.link
        cases = [
            ("file", 'rm "$0" && : > "$0"', "", not_a_reparse_point),
            ("folder", 'rm "$0" && mkdir "$0"', "", not_a_reparse_point),
            ("nothing", 'rm "$0"', "", "*** %s: %s\n" % (self.link, os.strerror(2))),
            ("another link", 'rm "$0" && ln -s other "$0"', "SYMLINK: %s -> other\n" % self.link, ""),
        ]
        for target in ("target", "."):  # a link to a file, a link to a folder
            for replacement, command, listed, reported in cases:
                with self.subTest(target=target, replacement=replacement):
                    os.symlink(target, self.link)
                    status, out, err, log = dirorun.run_interrupted(
                        ["-j", self.root], "CreateFileW", ["sh", "-c", command, self.link],
                        env={"LC_ALL": "C", "LANGUAGE": ""})
                    subprocess.run(["rm", "-rf", self.link], check=True)
                    self.assertEqual(0, status, log)
                    self.assertEqual(reported, dirorun.text(err), log)
                    self.assertEqual(listed, "".join(line + "\n" for line in dirorun.text(out).split("\n")
                                                     if line.startswith("SYMLINK: ")), log)


if __name__ == "__main__":
    unittest.main()


@failing_fs.skip_unless_mountable()
class HungTargetTest(unittest.TestCase):
    def test_a_link_into_a_hung_file_system_holds_the_walk_up_for_a_moment_only(self):
        # Two links lead into a file system whose lookups never answer, one to a healthy
        # folder on it: the walk ends, with the helpers and without, the hung ones counted
        # as links to files and the healthy one as a link to a folder.
        fs = failing_fs.FailingFs({"": [("hung", None)]}, hanging={"hung"})
        fs.start()
        self.addCleanup(fs.close)
        root = tempfile.mkdtemp(prefix="dirometer-links-hung-")
        self.addCleanup(shutil.rmtree, root)
        with open(os.path.join(root, "a.txt"), "wb") as f:
            f.write(b"a" * 5)
        links = {"in-hung": os.path.join(fs.path, "hung", "x"), "hung": os.path.join(fs.path, "hung"),
                 "healthy": fs.path}
        for name, text in links.items():
            os.symlink(text, os.path.join(root, name))
        for processors in ("several", "one"):
            with self.subTest(processors=processors):
                # A walk that still waits after 20 s is freed by the end of the file
                # system (a process that waits there cannot be killed before).
                watchdog = threading.Timer(20, fs.close)
                watchdog.start()
                try:
                    status, out, err = dirorun.run(["-j", root],
                                                   preexec_fn=dirorun.one_processor if processors == "one" else None)
                finally:
                    watchdog.cancel()
                self.assertTrue(fs._started, "the walk waited for the hung file system")
                self.assertEqual((0, b""), (status, err))
                summary = dirorun.parse_summary(out)
                self.assertEqual("2 Dateien, 1 Ordner", summary["Symlinks/Junctions"][0])
                for name, text in links.items():
                    self.assertIn(("SYMLINK: %s -> %s\n" % (os.path.join(root, name), text)).encode(), out)


@failing_fs.skip_unless_mountable()
class TargetsOnAnotherMountTest(unittest.TestCase):
    @unittest.skipUnless(len(os.sched_getaffinity(0)) > 2, "two helpers need three processors")
    def test_the_helpers_look_at_targets_on_another_mount_at_once(self):
        # Links into another file system, whose every lookup takes 20 ms: their targets
        # are looked at by child processes, and the helpers that meet the links do not
        # all queue for one of them.
        targets = ["t%02d" % i for i in range(24)]
        fs = failing_fs.FailingFs({"": [(name, None if i % 2 else 1) for i, name in enumerate(targets)]},
                                  lookup_lag=0.02)
        fs.start()
        self.addCleanup(fs.close)
        root = tempfile.mkdtemp(prefix="dirometer-links-across-")
        self.addCleanup(shutil.rmtree, root)
        for name in targets:
            os.symlink(os.path.join(fs.path, name), os.path.join(root, "to-" + name))
        helped = dirorun.run(["-j", root])
        lookers = {caller for caller, path in fs.lookups() if path in targets}
        alone = dirorun.run(["-j", root], preexec_fn=dirorun.one_processor)
        self.assertEqual(alone, helped)
        self.assertEqual((0, b""), (helped[0], helped[2]))
        self.assertEqual("12 Dateien, 12 Ordner", dirorun.parse_summary(helped[1])["Symlinks/Junctions"][0])
        self.assertGreaterEqual(len(lookers), 2, fs.lookups())
