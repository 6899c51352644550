"""The built binary's front end: banner, usage, command-line errors, exit statuses,
output channels, the spinner and the key prompt in a real terminal, unreadable folders,
names with control characters in a terminal."""

import os
import re
import shlex
import shutil
import tempfile
import time
import unittest

import dirorun
import expected
import failing_fs
import volumes
from dirorun import run, text

BANNER_TITLE = expected.BANNER_TITLE
TITLE_BYTES = BANNER_TITLE.encode()
USAGE_LINES = [
    "dirometer [-n] [-q|-x] [-s:<n>] [-j] [-l[a]] [-c] [-p] [-a] [Pfad [...]]",
    "dirometer <-h|-?>",
    "",
    "  [-n]     Ohne Rekursion",
    "  [-q]     Zugriffsfehler nicht protokollieren",
    "  [-x]     Bei Zugriffsfehler abbrechen",
    "  [-s:<n>] Zwischensummen für Ordner bis Tiefe n anzeigen",
    "  [-j]     Junctions (Reparse Points) protokollieren",
    "  [-l]     Durch Hardlinks mehrfach gezählte Dateien protokollieren",
    "  [-la]    Alle Hardlinks protokollieren",
    "  [-c]     Komprimierte Dateien protokollieren",
    "  [-p]     Sparse Files protokollieren",
    "  [-a]     Alternate Data Streams protokollieren",
    "  [-o:<Datei>] Ergebnis als JSON für ncdu -f und gdu -f in Datei schreiben",
    "  [Pfad]   Der/die zu durchsuchende(n) Ordner. Ist keiner angegeben, wird das",
    "           aktuelle Verzeichnis durchsucht.",
    "  -h | -?  Diese Hinweise anzeigen",
    "  --help   Diese Hinweise anzeigen, wie -h",
    "  --version Version und Lizenz anzeigen",
]
USAGE = "\n".join(USAGE_LINES) + "\n"


def banner_end(out):
    """Position after the banner (its last line ends with an empty line)."""
    start = out.index(BANNER_TITLE)
    return out.index("\n\n", start + len(BANNER_TITLE)) + 2


class TempFolder:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="dirometer-cli-")

    def cleanup(self):
        for folder, subfolders, _ in os.walk(self.path):
            for sub in subfolders:
                os.chmod(os.path.join(folder, sub), 0o755)
        shutil.rmtree(self.path, ignore_errors=True)


class FrontEndTest(unittest.TestCase):
    def setUp(self):
        self.folder = TempFolder()
        self.addCleanup(self.folder.cleanup)
        self.root = self.folder.path

    def test_banner_names_the_version_the_build_was_configured_with(self):
        status, out, err = run(["-?"])
        self.assertEqual((0, b""), (status, err))
        version = expected.built_version(dirorun.binary())
        self.assertEqual(["", "Dirometer v%s - Zeigt die wahre Größe von Ordnern an." % version,
                          "(c) 2026 Dirometer-Projekt", "Geschrieben von den Dirometer-Entwicklern", ""],
                         text(out).split("\n")[:5])

    def test_usage_on_request_exit_0_without_final_line_end(self):
        for option in ["-?", "-h", "/H", "/?", "-H", "--help", "--HELP", "/-help"]:
            with self.subTest(option=option):
                status, out, err = run([option])
                self.assertEqual(0, status)
                self.assertEqual(b"", err)
                out = text(out)
                self.assertTrue(out.startswith(BANNER_TITLE), out)
                self.assertEqual(USAGE, out[banner_end(out):])

    def test_version_shows_banner_and_licence_exit_0(self):
        for arguments in (["--version"], ["--Version", self.root], ["-a", "--version", "-h"]):
            with self.subTest(arguments=arguments):
                status, out, err = run(arguments)
                self.assertEqual((0, b""), (status, err))
                out = text(out)
                self.assertTrue(out.startswith(BANNER_TITLE), out)
                self.assertEqual("Lizenz: MIT\n", out[banner_end(out):])
        # A folder that is none is reported as for every other option.
        status, out, err = run(["--version", os.path.join(self.root, "missing")])
        self.assertEqual(1, status)
        self.assertIn("ist kein gültiges Verzeichnis", text(err))

    def test_syntax_error_shows_usage_and_exit_1(self):
        for option in ["-nq", "-lax", "-s3", "--n", "-", "-bogus", "--helpx", "--versio", "---help"]:
            with self.subTest(option=option):
                status, out, err = run([option, self.root])
                self.assertEqual(1, status)
                self.assertEqual(b"", err)
                out = text(out)
                self.assertEqual("Syntaxfehler\n" + USAGE, out[banner_end(out):])

    def test_invalid_folder_names_the_argument_as_typed(self):
        a_file = os.path.join(self.root, "file.txt")
        with open(a_file, "w") as f:
            f.write("x")
        long_path = "/" + "/".join(["d" * 200] * 30)
        for argument in ["missing-here", a_file, "", long_path, "nope/../" + self.root]:
            with self.subTest(argument=argument[:40]):
                status, out, err = run([self.root, argument, "-w"], cwd=self.root)
                self.assertEqual(1, status)
                self.assertEqual("*** Fehler: %s ist kein gültiges Verzeichnis.\n" % argument, text(err))
                out = text(out)
                # Nothing walked, no usage text, no prompt.
                self.assertEqual("", out[banner_end(out):])

    def test_run_prints_summary_and_final_line_end(self):
        with open(os.path.join(self.root, "a.txt"), "wb") as f:
            f.write(b"x" * 1000)
        status, out, err = run(["-s:1", self.root])
        self.assertEqual(0, status)
        self.assertEqual(b"", err)
        out = text(out)
        body = out[banner_end(out):]
        self.assertEqual(">>> %s: 1000 Bytes (1.000 Bytes)\n \nBrutto:\n\t1 Dateien, 1 Ordner\n" % self.root,
                         body[:body.index("\t1000 Bytes")])
        self.assertTrue(body.endswith("\n\n"), repr(body[-40:]))
        self.assertNotIn("\r", out)
        # No folder: the current directory.
        status, out2, _ = run([], cwd=self.root)
        self.assertEqual(0, status)
        self.assertIn("\t1 Dateien, 1 Ordner\n", text(out2))

    def test_wait_option_without_terminal_prompts_and_returns(self):
        status, out, _ = run(["-w", self.root])
        self.assertEqual(0, status)
        self.assertTrue(text(out).endswith("\nWeiter mit Taste ...\n"), text(out)[-60:])
        status, out, _ = run(["-w", "-?"])
        self.assertEqual(0, status)
        self.assertTrue(text(out).endswith(USAGE + "\nWeiter mit Taste ..."), text(out)[-60:])

    def test_errors_and_report_keep_their_order_in_one_file(self):
        os.chmod(self.root, 0o755)
        locked = os.path.join(self.root, "locked")
        os.mkdir(locked)
        os.chmod(locked, 0o000)
        status, merged, _ = run(["-s:2", self.root], user="nobody", merge_stderr=True, env={"LANG": "C"})
        self.assertEqual(0, status)
        lines = text(merged).split("\n")
        error = lines.index("*** %s: Permission denied" % locked)
        subtotal_locked = lines.index(">>> %s: 0 Bytes (0 Bytes)" % locked)
        subtotal_root = lines.index(">>> %s: 0 Bytes (0 Bytes)" % self.root)
        self.assertLess(error, subtotal_locked)
        self.assertLess(subtotal_locked, subtotal_root)
        self.assertLess(subtotal_root, lines.index("Brutto:"))

    def test_unreadable_folder_as_unprivileged_user(self):
        os.chmod(self.root, 0o755)
        locked = os.path.join(self.root, "locked")
        os.makedirs(os.path.join(locked, "inner"))
        with open(os.path.join(locked, "inner", "secret"), "wb") as f:
            f.write(b"s" * 50)
        with open(os.path.join(self.root, "open.txt"), "wb") as f:
            f.write(b"o" * 70)
        os.chmod(locked, 0o000)
        status, out, err = run(["-s:2", self.root], user="nobody", env={"LANG": "C"})
        self.assertEqual(0, status)
        self.assertEqual("*** %s: Permission denied\n" % locked, text(err))
        summary = dirorun.parse_summary(out)
        self.assertEqual(["1 Dateien, 2 Ordner", "70 Bytes (70 Bytes)"], summary["Brutto"])
        self.assertIn(">>> %s: 0 Bytes (0 Bytes)" % locked, summary.before)
        # Under -x the same failure stops the walk; the summary still follows.
        status, out, err = run(["-x", self.root], user="nobody", env={"LANG": "C"})
        self.assertEqual(0, status)
        self.assertEqual("*** %s: Permission denied\n" % locked, text(err))
        dirorun.parse_summary(out)
        # With -q nothing is reported.
        status, out, err = run(["-q", self.root], user="nobody")
        self.assertEqual((0, b""), (status, err))

    def test_german_system_message_when_the_locale_has_one(self):
        status, _, err = run([self.root, os.path.join(self.root, "x")], env={"LANG": "de_DE.UTF-8"})
        # The invalid-folder line is our own text, whatever the locale.
        self.assertEqual(1, status)
        self.assertIn("ist kein gültiges Verzeichnis.", text(err))


@unittest.skipUnless(shutil.which("tmux"), "tmux is needed for the terminal tests")
class TerminalTest(unittest.TestCase):
    def setUp(self):
        self.folder = TempFolder()
        self.addCleanup(self.folder.cleanup)
        self.root = self.folder.path
        for i in range(250):
            open(os.path.join(self.root, "f%03d" % i), "w").close()

    def test_spinner_goes_to_the_terminal_and_never_into_redirected_output(self):
        log = self.root + ".out"
        pane = self.root + ".pane"
        for leftover in (log, pane):
            self.addCleanup(lambda p=leftover: os.path.exists(p) and os.unlink(p))
        # Standard output goes to a file; the terminal sees only the console device.
        command = "sleep 1; %s %s > %s; echo EXIT=$?; sleep 30" % (dirorun.binary(), self.root, log)
        with dirorun.TmuxSession(command) as tmux:
            tmux.tmux("pipe-pane", "-o", "-t", tmux.name, "cat >> %s" % pane)
            tmux.wait_for("EXIT=0")
        with open(log, "rb") as f:
            redirected = f.read()
        with open(pane, "rb") as f:
            seen = f.read()
        self.assertNotIn(b"\r", redirected)
        self.assertIn(b"\t250 Dateien, 1 Ordner\n", redirected)
        # Each mark once, when the screen changes to it: the hyphen for the first 100 files,
        # the backslash for the next 100, then the bar.
        marks = seen[:seen.index(b"EXIT=")]
        # The last mark is blanked when the walk is over: the report went elsewhere.
        self.assertEqual(b"-\r\\\r|\r \r", marks.replace(b"\r\n", b"\n").lstrip(b"\n"))

    def test_screen_shows_the_mark_of_every_file_also_after_listed_lines(self):
        # Links among the files: their -j lines come to the same terminal between the marks.
        for i in (0, 99, 100, 101, 180, 249):
            os.symlink("f%03d" % i, os.path.join(self.root, "link%03d" % i))
        pane = self.root + ".pane"
        self.addCleanup(lambda: os.path.exists(pane) and os.unlink(pane))
        command = "sleep 1; %s -j %s; echo EXIT=$?; sleep 30" % (dirorun.binary(), self.root)
        with dirorun.TmuxSession(command) as tmux:
            tmux.tmux("pipe-pane", "-o", "-t", tmux.name, "cat >> %s" % pane)
            tmux.wait_for("EXIT=0")
        with open(pane, "rb") as f:
            seen = f.read().replace(b"\r\n", b"\n")
        walk = seen[seen.index(TITLE_BYTES):seen.index(b" \nBrutto:")]
        walk = walk[walk.index(b"\n\n") + 2:]
        # What a mark for every file puts on the screen: each file's mark, then its line.
        every_file = []
        for number, name in enumerate(os.listdir(self.root)):
            every_file.append(b"-\\|/"[number // 100 % 4:][:1] + b"\r")
            if name.startswith("link"):
                path = os.path.join(self.root, name)
                every_file.append(("SYMLINK: %s -> %s\n" % (path, os.readlink(path))).encode())
        # The same screen at every moment, without writing a mark over the same mark.
        shown = [piece for i, piece in enumerate(every_file) if i == 0 or piece != every_file[i - 1]]
        # At the walk's end the mark is blanked, then the summary's blank comes on the same place.
        self.assertEqual(b"".join(shown) + b" \r", walk)

    @unittest.skipUnless(shutil.which("strace"), "strace is needed to count the writes")
    def test_console_device_gets_one_write_per_mark_shown(self):
        for i in range(250, 1000):
            open(os.path.join(self.root, "f%03d" % i), "w").close()
        trace = self.root + ".trace"
        self.addCleanup(lambda: os.path.exists(trace) and os.unlink(trace))
        # A sanitized build cannot check for leaks under ptrace.
        command = ('ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -o %s -e trace=openat,write -e signal=none '
                   "%s %s > /dev/null; echo EXIT=$?; sleep 30" % (trace, dirorun.binary(), self.root))
        with dirorun.TmuxSession(command) as tmux:
            tmux.wait_for("EXIT=0")
        with open(trace) as f:
            # strace pads before the result; one blank is enough to compare.
            calls = [re.sub(r"\s+= ", " = ", line) for line in f.read().splitlines()]
        opened = [index for index, line in enumerate(calls)
                  if line.startswith('openat(AT_FDCWD, "/dev/tty"') and "O_WRONLY" in line]
        self.assertEqual(1, len(opened), calls[:50])
        console = [re.search(r"= (\d+)$", calls[opened[0]]).group(1)]
        # Only after the open: before it, the same number may have been another descriptor
        # (a sanitized build probes memory through a pipe of its own).
        writes = [line for line in calls[opened[0]:] if line.startswith("write(%s, " % console[0])]
        # 1000 files: ten marks shown, each and its carriage return in one write, then the blank.
        marks = ["-", "\\\\", "|", "/"]  # as strace writes them
        self.assertEqual(['write(%s, "%s\\r", 2) = 2' % (console[0], mark) for mark in marks * 2 + marks[:2] + [" "]],
                         writes)

    def test_summary_blank_overwrites_the_last_mark(self):
        with dirorun.TmuxSession([dirorun.binary(), self.root]) as tmux:
            self.assertEqual(0, tmux.wait_until_ended())
            screen = tmux.capture(history=True)
        lines = screen.split("\n")
        start = lines.index("Brutto:")
        # The blank of the summary's first line stands where the bar was.
        self.assertEqual("", lines[start - 1].strip())
        self.assertIn("\t250 Dateien, 1 Ordner".replace("\t", " " * 8), screen.replace("\t", " " * 8))

    def pane_bytes(self, command, until):
        """What the terminal received while command ran, up to the text until."""
        pane = self.root + ".pane"
        self.addCleanup(lambda: os.path.exists(pane) and os.unlink(pane))
        with dirorun.TmuxSession("sleep 1; " + command + "; sleep 30") as tmux:
            tmux.tmux("pipe-pane", "-o", "-t", tmux.name, "cat >> %s" % pane)
            tmux.wait_for(until)
        with open(pane, "rb") as f:
            return f.read()

    def test_no_mark_from_a_walk_in_the_background(self):
        log = self.root + ".out"
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        # A shell with job control gives the job a process group of its own, not the terminal's.
        seen = self.pane_bytes("bash -c 'set -m; %s %s > %s & wait $!; echo EXIT=$?'" % (dirorun.binary(), self.root, log),
                               "EXIT=0")
        with open(log, "rb") as f:
            self.assertIn(b"\t250 Dateien, 1 Ordner\n", f.read())
        self.assertEqual(b"", re.sub(rb"\[1\]\+ +Done[^\n]*\n", b"", seen[:seen.index(b"EXIT=")]).strip())

    def test_no_mark_left_on_the_pager(self):
        with dirorun.TmuxSession("%s -s:3 %s | less; sleep 30" % (dirorun.binary(), self.root)) as tmux:
            screen = tmux.wait_for(BANNER_TITLE.strip())
            time.sleep(0.3)
            screen = tmux.capture()
            tmux.send_keys("q", literal=True)
        lines = screen.split("\n")
        # The report's first line is empty: the pager shows it so, with no mark on it.
        self.assertEqual(["", BANNER_TITLE.strip()], lines[:2])

    @failing_fs.skip_unless_mountable()
    def test_no_mark_left_when_the_walk_is_interrupted(self):
        # The walk stands still at the last entry, after a mark for the files before it.
        names = [("f%03d" % i, 1) for i in range(250)] + [("hangs", 1)]
        share = volumes.use(self, failing_fs.FailingFs({"": names}, [], slow_lookups=["hangs"]))
        # The shell goes on after the program ended by the signal (its trap keeps it from
        # ending with SIGINT itself, which tmux now and then fails to notice) and says how.
        for signal_key, echo, until in (("C-c", b"^C", "EXIT=130"), ("C-\\", b"^\\", "EXIT=131")):
            with self.subTest(key=signal_key):
                pane = self.root + ".pane"
                if os.path.exists(pane):
                    os.unlink(pane)
                self.addCleanup(lambda: os.path.exists(pane) and os.unlink(pane))
                # On one processor the walk has no helpers that would ask for the slow entry
                # first and hold up the lookups of the files before it.
                command = "trap : INT; sleep 1; taskset -c %d %s %s > /dev/null; echo EXIT=$?; sleep 30" % (
                    sorted(os.sched_getaffinity(0))[0], dirorun.binary(), share.path)
                with dirorun.TmuxSession(command) as tmux:
                    tmux.tmux("pipe-pane", "-o", "-t", tmux.name, "cat >> %s" % pane)
                    deadline = time.monotonic() + 20
                    while not (os.path.exists(pane) and b"|\r" in open(pane, "rb").read()):
                        self.assertLess(time.monotonic(), deadline, "no mark shown")
                        time.sleep(0.05)
                    tmux.send_keys(signal_key)
                    tmux.wait_for(until, timeout=failing_fs.SLOW_SECONDS + 60)
                with open(pane, "rb") as f:
                    seen = f.read()
                # The mark and what the terminal echoed for the key are blanked, and no mark follows.
                self.assertIn(b"-\r\\\r|\r" + echo + b"\r  \r", seen)
                self.assertNotIn(b"|\r", seen[seen.index(b"\r  \r"):])
                # Let the share's lookup end before the next run.
                time.sleep(failing_fs.SLOW_SECONDS)

    def test_wait_for_key_in_a_terminal(self):
        command = "%s -w %s; echo EXIT=$?; sleep 30" % (dirorun.binary(), self.root)
        with dirorun.TmuxSession(command) as tmux:
            tmux.wait_for("Weiter mit Taste ...")
            time.sleep(0.5)
            self.assertNotIn("EXIT=", tmux.capture())
            tmux.send_keys("q", literal=True)
            screen = tmux.wait_for("EXIT=0")
        # The key is read without echo.
        prompt_line = [l for l in screen.split("\n") if "Weiter mit Taste ..." in l][0]
        self.assertEqual("Weiter mit Taste ...", prompt_line.strip())

    def test_wait_prompt_is_on_the_terminal_when_output_is_redirected(self):
        report = os.path.join(self.root, "report.txt")
        command = "%s -w %s > %s; echo EXIT=$?; sleep 30" % (dirorun.binary(), self.root, report)
        with dirorun.TmuxSession(command) as tmux:
            tmux.wait_for("Weiter mit Taste ...")
            tmux.send_keys("q", literal=True)
            screen = tmux.wait_for("EXIT=0")
        self.assertNotIn("Brutto:", screen)
        with open(report, "rb") as f:
            out = f.read().decode()
        self.assertNotIn("Weiter mit Taste", out)
        self.assertIn("Brutto:", out)
        self.assertTrue(out.endswith("\n\n"), out[-40:])


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(shutil.which("tmux"), "tmux is needed for a real terminal")
class ControlCharactersTest(unittest.TestCase):
    """Names, link targets and stream names with control characters reach a terminal
    escaped, on standard output and on standard error; redirected, they are kept."""

    CLEAR = b"leer\x1b[2J\x1b[H"
    TITLE = b"titel\x1b]2;Gehackt\x07"
    FORGED = b"ziel\r>>> /etc: 1,00 GB (1.073.741.824 Bytes)\nnoch"
    STREAM = b"rot\x1b[31m"

    def setUp(self):
        self.root = os.fsencode(tempfile.mkdtemp(prefix="dirometer-control-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        os.chmod(self.root, 0o755)
        for name in (self.CLEAR, self.TITLE):
            os.mkdir(os.path.join(self.root, name))
            with open(os.path.join(self.root, name, b"f"), "wb") as f:
                f.write(b"x" * 10)
        os.symlink(self.FORGED, os.path.join(self.root, b"link"))
        carrier = os.path.join(self.root, b"s.txt")
        with open(carrier, "wb") as f:
            f.write(b"y")
        try:
            os.setxattr(carrier, b"user." + self.STREAM, b"z")
        except OSError:
            self.stream = False
        else:
            self.stream = True
        # Unreadable to another user: its report line goes to standard error.
        os.chmod(os.path.join(self.root, self.TITLE), 0o000)
        self.addCleanup(os.chmod, os.path.join(self.root, self.TITLE), 0o755)

    def pane_bytes(self, command):
        """What the program wrote to the terminal: command is a shell line."""
        pane = self.root + b".pane"
        self.addCleanup(lambda: os.path.exists(pane) and os.unlink(pane))
        with dirorun.TmuxSession("sleep 1; " + command + "; echo EXIT=$?; sleep 30") as tmux:
            tmux.tmux("pipe-pane", "-o", "-t", tmux.name, "cat >> %s" % os.fsdecode(pane))
            tmux.wait_for("EXIT=")
        with open(pane, "rb") as f:
            return f.read()

    def test_a_terminal_sees_them_escaped(self):
        seen = self.pane_bytes(" ".join(shlex.quote(os.fsdecode(a))
                                        for a in [dirorun.binary(), "-s:2", "-j", "-a", self.root]))
        for raw, shown in ((self.CLEAR, b"leer\\033[2J\\033[H"), (self.TITLE, b"titel\\033]2;Gehackt\\a"),
                           (self.FORGED, b"ziel\\r>>> /etc: 1,00 GB (1.073.741.824 Bytes)\\nnoch")):
            self.assertNotIn(raw, seen)
            self.assertIn(shown, seen)
        if self.stream:
            self.assertNotIn(self.STREAM, seen)
            self.assertIn(b":rot\\033[31m:$DATA", seen)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_standard_error_on_a_terminal_sees_them_escaped_and_a_file_keeps_them(self):
        log = self.root + b".out"
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        program = dirorun.runnable_by("nobody", dirorun.binary())
        walk = " ".join(shlex.quote(os.fsdecode(a))
                        for a in dirorun.as_user_prefix("nobody") + [program, "-s:2", "-j", self.root])
        # The missing folder's name holds ESC, which printf makes.
        seen = self.pane_bytes("cd / && %s > %s; %s \"$(printf '/fehlt\\033[2J')\" > /dev/null" % (
            walk, shlex.quote(os.fsdecode(log)), shlex.quote(program)))
        self.assertNotIn(self.TITLE, seen)
        self.assertIn(b"titel\\033]2;Gehackt\\a: ", seen)
        self.assertIn(b"fehlt\\033[2J ist kein", seen)
        with open(log, "rb") as f:
            redirected = f.read()
        self.assertIn(self.CLEAR, redirected)
        self.assertIn(b"SYMLINK: %s -> %s\n" % (os.path.join(self.root, b"link"), self.FORGED), redirected)
        # Redirected both: every byte as the names hold it.
        status, out, err = dirorun.run(["-s:2", "-j", "-a", self.root], user="nobody")
        self.assertIn(self.CLEAR, out)
        self.assertIn(self.TITLE, err)
