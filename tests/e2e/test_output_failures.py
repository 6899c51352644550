"""A report that cannot be written, and a run that runs out of memory, end in a status of
their own with a German line on standard error: standard output on a full tmpfs, a pipe
without a reader (SIGPIPE ignored; by default SIGPIPE ends the program), and an address
space cut short with prlimit --as, at the start and in the middle of a walk."""

import errno
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import dirorun
from dirorun import run
from test_cli import BANNER_TITLE
from volumes import TmpfsMount, skip_unless_root_and, use

STATUS_REPORT_INCOMPLETE = 2
STATUS_OUT_OF_MEMORY = 3
INCOMPLETE = "*** Fehler: Der Bericht konnte nicht vollständig geschrieben werden: %s\n"
OUT_OF_MEMORY = b"*** Fehler: Zu wenig Arbeitsspeicher.\n"
# Messages of the C library in the C locale, as the program's system texts are there.
C_LOCALE = {"LC_ALL": "C", "LANG": "C", "LANGUAGE": None}


def make_tree(test, folders=0):
    root = tempfile.mkdtemp(prefix="dirometer-out-")
    test.addCleanup(shutil.rmtree, root, True)
    for i in range(folders):
        os.mkdir(os.path.join(root, "ordner-%04d" % i))
    return root


def run_into(args, stdout, preexec_fn=None):
    """Runs the binary with standard output on an open descriptor; (status, stderr bytes)."""
    proc = subprocess.run([dirorun.binary()] + args, stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, env=dict(os.environ, LC_ALL="C", LANG="C"),
                          preexec_fn=preexec_fn, timeout=dirorun.DEFAULT_TIMEOUT)
    return proc.returncode, proc.stderr


class ReportWriteTest(unittest.TestCase):
    @skip_unless_root_and()
    def test_standard_output_on_a_full_volume_ends_with_status_2_and_the_reason(self):
        # A subtotal line per folder: far more than the 4 KiB that the volume holds.
        root = make_tree(self, folders=300)
        full = tempfile.mkdtemp(prefix="dirometer-full-")
        self.addCleanup(os.rmdir, full)
        use(self, TmpfsMount(full, size_mb=1))
        # Fill the volume up to its last page of 4 KiB.
        with open(os.path.join(full, "filler"), "wb") as f:
            f.write(b"\0" * ((1 << 20) - 4096))
        with open(os.path.join(full, "report"), "wb") as report:
            status, err = run_into(["-s:2", root], report)
        self.assertEqual(STATUS_REPORT_INCOMPLETE, status)
        self.assertEqual(INCOMPLETE % os.strerror(errno.ENOSPC), dirorun.text(err))
        with open(os.path.join(full, "report"), "rb") as report:
            written = report.read()
        # What fitted is the report's beginning.
        self.assertEqual(4096, len(written))
        self.assertTrue(dirorun.text(written).startswith(BANNER_TITLE))

    def pipe_without_reader(self):
        reader, writer = os.pipe()
        os.close(reader)
        self.addCleanup(os.close, writer)
        return writer

    def test_a_pipe_without_a_reader_with_sigpipe_ignored_ends_with_status_2(self):
        root = make_tree(self)
        ignore = lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        status, err = run_into([root], self.pipe_without_reader(), preexec_fn=ignore)
        self.assertEqual(STATUS_REPORT_INCOMPLETE, status)
        self.assertEqual(INCOMPLETE % os.strerror(errno.EPIPE), dirorun.text(err))

    def test_a_pipe_without_a_reader_ends_the_program_by_sigpipe_by_default(self):
        root = make_tree(self)
        # subprocess restores the default action of SIGPIPE in the child.
        status, err = run_into([root], self.pipe_without_reader())
        self.assertEqual((-signal.SIGPIPE, b""), (status, err))

    def test_a_command_line_error_keeps_status_1_when_its_output_fails_too(self):
        ignore = lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        status, err = run_into(["-bogus"], self.pipe_without_reader(), preexec_fn=ignore)
        self.assertEqual(1, status)
        self.assertEqual(INCOMPLETE % os.strerror(errno.EPIPE), dirorun.text(err))


def is_sanitized():
    """The sanitizers reserve terabytes of address space: no run fits under prlimit --as."""
    return bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS")) or dirorun.sanitized()


def run_limited(limit, args):
    return run(["--as=%d" % limit, "--", dirorun.binary()] + list(args), program=shutil.which("prlimit"))


LOADER_FAILED = 127  # the dynamic loader could not map the program's libraries


@unittest.skipIf(shutil.which("prlimit") is None, "prlimit (util-linux) is needed")
class OutOfMemoryTest(unittest.TestCase):
    def setUp(self):
        if is_sanitized():
            self.skipTest("the sanitized build cannot run within a limited address space")

    def smallest_limit(self, args, good):
        """The smallest address-space limit (to 64 KiB) for which good(status, out, err) holds."""
        low, high = 1 << 20, 1 << 30
        while high - low > 1 << 16:
            middle = (low + high) // 2
            if good(*run_limited(middle, args)):
                high = middle
            else:
                low = middle
        return high

    def test_an_empty_walk_needs_little_beyond_the_loaded_program_and_fails_cleanly_below(self):
        root = make_tree(self)
        args = ["-q", root]
        complete = run(args)
        self.assertEqual(0, complete[0])
        loaded = self.smallest_limit(args, lambda status, out, err: status != LOADER_FAILED)
        runs = self.smallest_limit(args, lambda status, out, err: (status, out, err) == complete)
        # The command line asks for what its paths need, not for buffers of megabytes.
        self.assertLess(runs - loaded, 2 << 20, "the program needs %d bytes beyond its loading" % (runs - loaded))
        # Between the two: the run ends with its message and status, never with a signal.
        for limit in range(loaded, runs, max(1, (runs - loaded) // 8)):
            status, out, err = run_limited(limit, args)
            if (status, out, err) != complete:
                self.assertEqual((STATUS_OUT_OF_MEMORY, OUT_OF_MEMORY), (status, err), "limit %d" % limit)

    @skip_unless_root_and()
    def test_memory_running_out_in_the_middle_of_a_walk_flushes_the_report_so_far(self):
        # 40,000 long names of one file: for the listing of -la the hard-link registry keeps
        # every one, some 8 MB of UTF-8, more than the limit leaves.
        root = make_tree(self)
        use(self, TmpfsMount(root, size_mb=16))
        first = os.path.join(root, "ordner-00", "datei")
        os.mkdir(os.path.dirname(first))
        with open(first, "wb") as f:
            f.write(b"x" * 100)
        for folder in range(10):
            path = os.path.join(root, "ordner-%02d" % folder)
            os.makedirs(path, exist_ok=True)
            for i in range(4000):
                os.link(first, os.path.join(path, "ein-recht-langer-name-der-das-register-wachsen-laesst-" * 3 +
                                            "%05d" % i))
        empty = make_tree(self)
        starts = self.smallest_limit(["-q", empty], lambda status, out, err: status == 0)
        status, out, err = run_limited(starts + (6 << 20), ["-la", "-s:2", root])
        self.assertEqual((STATUS_OUT_OF_MEMORY, OUT_OF_MEMORY), (status, err))
        text = dirorun.text(out)
        self.assertTrue(text.startswith(BANNER_TITLE), text[:200])
        # The subtotal lines of the folders finished before, each whole; no summary.
        lines = text.split("\n")
        self.assertEqual("", lines[-1])
        subtotals = [line for line in lines if line.startswith(">>> ")]
        self.assertTrue(0 < len(subtotals) < 10, subtotals)
        self.assertNotIn("Brutto:", text)


if __name__ == "__main__":
    unittest.main()
