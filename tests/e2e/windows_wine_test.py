"""The Windows build (dirometer.exe on the real Win32 API) run under Wine, on trees made in /tmp.

    DIROMETER_EXE=build-windows-x86_64/dirometer.exe python3 -m unittest -v windows_wine_test

scripts/test-windows runs this file; without DIROMETER_EXE every test is skipped (its name
does not match tests/e2e/test_*.py, so the Linux build's ctest never collects it).
WINE names the loader (default "wine"), WINEPREFIX the prefix (default: a private one in
the temporary folder, made on first use).  The trees live under /tmp, which Wine's drive
Z: shows as Z:\\tmp.

Wine runs with a fixed locale, C.UTF-8, which Wine takes as English (United States): Unix
names are read as UTF-8, system messages are English, the OEM code page is the one the
prefix records for that locale, and the short size forms are Wine's English ones.  Where
Wine 8 lacks a function, the test's name says so and the test checks the fallback.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import dirorun
import expected
import sizes
import test_cli
from test_walk_export import ncdu_figures
from test_deep_trees import make_chain, remove_chain
from tree import fill
from volumes import TmpfsMount, use

EXE = os.environ.get("DIROMETER_EXE")
BANNER_TITLE = expected.banner_title(EXE) if EXE else None
WINE = os.environ.get("WINE", "wine")
PREFIX = os.environ.get("WINEPREFIX") or os.path.join(tempfile.gettempdir(), "dirometer-wineprefix-%d" % os.getuid())

# The usage text of the Windows program: the command shell passes -? on, so it comes first.
USAGE = test_cli.USAGE.replace("dirometer <-h|-?>", "dirometer <-?|-h>").replace(
    "  -h | -?  Diese Hinweise anzeigen", "  -? | -h  Diese Hinweise anzeigen")

# Wine's English texts for the system error codes the walks below meet.
ERROR_ACCESS_DENIED = 5
ERROR_NOT_SUPPORTED = 50
ERROR_DISK_FULL = 112
WINE_MESSAGES = {ERROR_ACCESS_DENIED: "Access denied.", ERROR_NOT_SUPPORTED: "Request not supported.",
                 ERROR_DISK_FULL: "Disk full."}

# One run must never take long; a hanging Wine fails the test instead of the whole suite.
RUN_TIMEOUT = 120

# Filled by setUpModule.
OEM = None
CLUSTER = None


def wine_env(prefix=PREFIX, debug="-all", extra=None):
    env = {
        "WINEPREFIX": prefix,
        "WINEDEBUG": debug,
        "LC_ALL": "C.UTF-8",
        "LANG": "C.UTF-8",
        "LANGUAGE": None,
        # No window system: nothing may open a window, and Mono and Gecko are not wanted.
        "DISPLAY": None,
        "WAYLAND_DISPLAY": None,
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
    }
    env.update(extra or {})
    return env


# Wine's loader now and then fails this assertion while a process ends, after the program's
# own work; its status and output are then Wine's, not the program's.
WINE_EXIT_FAULT = b"Inconsistency detected by ld.so"


def run_wine(args, attempts=3, **kwargs):
    """Run "wine <args>" (a Windows program and its arguments); (status, stdout, stderr) bytes.

    A run spoilt by Wine's own fault at exit is run again (the program only reads)."""
    for _ in range(attempts - 1):
        result = run_wine_once(args, **kwargs)
        if WINE_EXIT_FAULT not in result[1] + result[2]:
            return result
    return run_wine_once(args, **kwargs)


def run_wine_once(args, prefix=PREFIX, debug="-all", user=None, merge_stderr=False, timeout=RUN_TIMEOUT,
                  extra=None, cwd=None, stdout=None):
    """One run of "wine <args>" in the working folder cwd; (status, stdout, stderr) bytes.

    stdout, when given, is the open file that standard output goes to (stdout bytes are then b"").

    Output goes to files, not pipes: Wine's helper processes (services.exe and the like)
    that a run starts inherit its output and outlive it, and a pipe would never end.
    """
    argv = [WINE] + list(args)
    if user is not None:
        argv = dirorun.as_user_prefix(user) + argv
        # Wine complains on standard error when it cannot enter the working folder.
        if cwd is None:
            cwd = dirorun.USER_WORKING_FOLDER
    env = dict(os.environ)
    for key, value in wine_env(prefix, debug, extra).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([os.fsencode(a) for a in argv], env=env, stdin=subprocess.DEVNULL,
                                stdout=out if stdout is None else stdout,
                                stderr=out if merge_stderr else err, start_new_session=True, cwd=cwd)
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            status = None
        out.seek(0)
        err.seek(0)
        result = (status, out.read(), err.read())
    if status is None:
        raise AssertionError("%s did not end within %s s; stdout so far:\n%s\nstderr:\n%s" % (
            " ".join(argv), timeout, result[1].decode(errors="replace"), result[2].decode(errors="replace")))
    return result


def run_exe(args, exe=None, **kwargs):
    exe = exe or EXE
    if kwargs.get("user") is not None:
        exe = dirorun.runnable_by(kwargs["user"], exe)
    return run_wine([exe] + list(args), **kwargs)


def ensure_prefix(prefix=PREFIX, user=None):
    """Make the prefix if it is new, so that no run prints Wine's first-start notes."""
    if os.path.exists(os.path.join(prefix, "system.reg")):
        return
    status, out, err = run_wine(["wineboot", "--init"], prefix=prefix, user=user, timeout=300)
    if status != 0 or not os.path.exists(os.path.join(prefix, "system.reg")):
        raise RuntimeError("wineboot failed (%d): %s %s" % (status, out.decode(errors="replace"),
                                                           err.decode(errors="replace")))


def win(path):
    """A Unix path under "/" as Wine's drive Z: shows it."""
    return "Z:" + path.replace("/", "\\")


def crlf(s):
    return s.replace("\n", "\r\n")


def oem(s):
    """What the program prints for s: line ends in text mode, characters in the OEM code page."""
    return crlf(s).encode(OEM)


def short_size(n):
    """Wine's English short form: the shell's scaling, "." as decimal point, "bytes" below 1 KB."""
    return sizes.short_size(n).replace(",", ".").replace(" Bytes", " bytes")


def pair(n):
    return "%s (%s Bytes)" % (short_size(n), sizes.dotted(n))


# Wine under a Japanese locale: OEM code page 932, double-byte.
JAPANESE = {"LC_ALL": "ja_JP.UTF-8", "LANG": "ja_JP.UTF-8"}
# cp932 has no German letters; the conversion gives them their best fit.
CP932_BEST_FIT = str.maketrans({"ä": "a", "ö": "o", "ü": "u", "ß": "s", "Ä": "A", "Ö": "O", "Ü": "U"})


def japanese_locale():
    listed = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return any(name.lower() in (b"ja_jp.utf8", b"ja_jp.utf-8") for name in listed.split())


def make_root(test, mode=None):
    root = tempfile.mkdtemp(prefix="dirometer-wine-", dir="/tmp")

    def cleanup():
        for folder, subfolders, _ in os.walk(root):
            for sub in subfolders:
                os.chmod(os.path.join(folder, sub), 0o755)
        shutil.rmtree(root, ignore_errors=True)

    test.addCleanup(cleanup)
    if mode is not None:
        os.chmod(root, mode)
    return root


def map_drive(test, folder):
    """A drive letter of the prefix for a Unix folder (its link in dosdevices), removed after the test."""
    devices = os.path.join(PREFIX, "dosdevices")
    for letter in "yxwvutsrqponmlkjihgfed":
        link = os.path.join(devices, letter + ":")
        if not os.path.lexists(link):
            os.symlink(folder, link)
            test.addCleanup(os.remove, link)
            return letter.upper() + ":"
    test.skipTest("no drive letter is free in the prefix")


def cluster_of(folder):
    """The cluster of the Unix volume that holds folder, or None when its block sizes differ."""
    stat = os.statvfs(folder)
    return stat.f_frsize if stat.f_frsize == stat.f_bsize else None


def stdout_text(test, out):
    """Standard output as text: every carriage return belongs to a line end (no spinner mark)."""
    test.assertNotIn(b"\r", out.replace(b"\r\n", b""), "a carriage return outside a line end")
    return out.decode(OEM).replace("\r\n", "\n")


def after_banner(test, text):
    test.assertTrue(text.startswith(BANNER_TITLE), text[:200])
    return text[text.index("\n\n", len(BANNER_TITLE)) + 2:]


def subtotal_lines(text):
    return [line for line in text.split("\n") if line.startswith(">>> ")]


def error_line(path, code):
    """A system error line: one CR LF, although the system's message brings its own."""
    return ("*** %s: %s\r\n" % (path, WINE_MESSAGES[code])).encode(OEM)


def setUpModule():
    global OEM, CLUSTER
    if not EXE:
        raise unittest.SkipTest("DIROMETER_EXE is not set (scripts/test-windows sets it)")
    if shutil.which(WINE) is None:
        raise unittest.SkipTest("%s is not installed" % WINE)
    ensure_prefix()
    status, out, _ = run_wine(["reg", "query", r"HKLM\System\CurrentControlSet\Control\Nls\CodePage", "/v", "OEMCP"])
    found = re.search(rb"OEMCP\s+REG_SZ\s+(\d+)", out)
    if status != 0 or not found:
        raise RuntimeError("cannot read the prefix's OEM code page: %r" % out)
    OEM = "cp" + found.group(1).decode()
    # GetDiskFreeSpaceW measures the volume of the drive root, Z:\, which is the Unix folder
    # the prefix maps to Z:.
    drive_z = os.path.realpath(os.path.join(PREFIX, "dosdevices", "z:"))
    stat = os.statvfs(drive_z)
    CLUSTER = stat.f_frsize if stat.f_frsize == stat.f_bsize else None


class WineFrontEndTest(unittest.TestCase):
    def setUp(self):
        self.root = make_root(self)

    def test_umlauts_come_out_in_the_prefixs_oem_code_page(self):
        status, out, err = run_exe(["-?"])
        self.assertEqual((0, b""), (status, err))
        # ö, ß and ü have these bytes in the OEM code pages 437 and 850 alike.
        self.assertIn(b"Zeigt die wahre Gr\x94\xe1e von Ordnern an.\r\n", out)
        self.assertIn(b"Zwischensummen f\x81r Ordner", out)
        self.assertNotIn("Größe".encode("utf-8"), out)
        self.assertIn("Größe", out.decode(OEM))
        # A name whose character has different bytes in 437 (0x9B) and 850 (0xBD) shows
        # that the code page the prefix records is the one the conversion used.
        folder = os.path.join(self.root, "Maße 5¢")
        fill(self.root, [{"file": "Maße 5¢/x", "size": 10}])
        status, out, err = run_exe(["-s:2", win(self.root)])
        self.assertEqual((0, b""), (status, err))
        self.assertIn(oem(">>> %s: %s\n" % (win(folder), pair(10))), out)

    def test_usage_on_request_with_dash_and_slash(self):
        self.assertNotEqual(test_cli.USAGE, USAGE)
        for option in ["-?", "-h", "/h", "/?", "-H", "/H", "--help", "/-HELP"]:
            with self.subTest(option=option):
                status, out, err = run_exe([option])
                self.assertEqual((0, b""), (status, err))
                self.assertEqual(USAGE, after_banner(self, stdout_text(self, out)))
                self.assertTrue(out.endswith(oem(USAGE)))

    def test_syntax_error_prints_syntaxfehler_then_usage_with_status_1(self):
        # On Windows "/" always introduces an option, so "/bogus" and "/" are syntax errors too.
        for option in ["-bogus", "/bogus", "-s3", "-nq", "/", "-"]:
            with self.subTest(option=option):
                status, out, err = run_exe([option, win(self.root)])
                self.assertEqual((1, b""), (status, err))
                text = stdout_text(self, out)
                self.assertEqual("Syntaxfehler\n" + USAGE, after_banner(self, text))
                self.assertTrue(out.endswith(oem("Syntaxfehler\n" + USAGE)))

    def test_version_prints_the_licence_line_after_the_banner(self):
        for option in ["--version", "/-version"]:
            with self.subTest(option=option):
                status, out, err = run_exe([option])
                self.assertEqual((0, b""), (status, err))
                self.assertEqual("Lizenz: MIT\n", after_banner(self, stdout_text(self, out)))

    def test_invalid_folder_prints_its_line_on_stderr_with_status_1(self):
        fill(self.root, [{"file": "a-file.txt", "size": 3}])
        missing = win(os.path.join(self.root, "missing"))
        a_file = win(os.path.join(self.root, "a-file.txt"))
        # A missing folder after a valid one, and a file given as a folder.
        for arguments, wrong in [([win(self.root), missing], missing), ([a_file], a_file),
                                 ([win(self.root), "-s:1", missing, "-w"], missing)]:
            with self.subTest(arguments=arguments):
                status, out, err = run_exe(arguments)
                self.assertEqual(1, status)
                self.assertEqual(oem("*** Fehler: %s ist kein gültiges Verzeichnis.\n" % wrong), err)
                self.assertIn(b" ist kein g\x81ltiges Verzeichnis.\r\n", err)
                # Nothing walked, no usage text, no prompt.
                self.assertEqual("", after_banner(self, stdout_text(self, out)))

    def test_a_quoted_folder_with_its_last_backslash_is_that_folder(self):
        fill(self.root, [{"file": "Meine Daten/f", "size": 40}, {"file": "Zweite/g", "size": 2}])
        first = win(os.path.join(self.root, "Meine Daten"))
        second = win(os.path.join(self.root, "Zweite"))
        # cmd passes a batch file's line on as it stands, as a user typed it; the runtime's
        # rules would read the first folder as 'Meine Daten" Z:\...\Zweite"' and "-q" with it.
        batch = os.path.join(self.root, "start.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write('@%s -s:1 "%s\\" "%s\\" -q\n' % (win(os.path.abspath(EXE)), first, second))
        status, out, err = run_wine(["cmd", "/c", win(batch)])
        self.assertEqual(b"", err)
        body = after_banner(self, stdout_text(self, out))
        self.assertEqual([">>> %s: %s" % (first, pair(40)), ">>> %s: %s" % (second, pair(2))], subtotal_lines(body))
        self.assertEqual(["2 Dateien, 2 Ordner", pair(42)], dirorun.parse_summary(body)["Brutto"])

    def test_relative_folders_are_the_working_folders_not_the_programs_or_the_systems(self):
        # The working folder is neither the program's folder nor one of Windows' own.
        fill(self.root, [{"file": "work/sub/a", "size": 5}, {"file": "work/b", "size": 7}, {"file": "c", "size": 11}])
        work = os.path.join(self.root, "work")
        for argument, folder, size in [(".", work, 7), ("..", self.root, 11), ("sub", os.path.join(work, "sub"), 5),
                                       ("sub\\..\\.", work, 7)]:
            with self.subTest(argument=argument):
                status, out, err = run_exe(["-n", "-s:1", argument], cwd=work)
                self.assertEqual((0, b""), (status, err))
                body = after_banner(self, stdout_text(self, out))
                self.assertEqual([">>> %s: %s" % (win(folder), pair(size))], subtotal_lines(body))
        # A bare name that only the system's folders hold (C:\windows\Fonts) is no folder here.
        for name in ["Fonts", "system32"]:
            with self.subTest(argument=name):
                status, out, err = run_exe(["-n", name], cwd=work)
                self.assertEqual(1, status)
                self.assertEqual(oem("*** Fehler: %s ist kein gültiges Verzeichnis.\n" % name), err)

    def test_wait_option_without_a_console_prompts_and_returns(self):
        # Without a console the key read returns at once; the prompt is plain ASCII.
        status, out, err = run_exe(["-w", win(self.root)])
        self.assertEqual((0, b""), (status, err))
        self.assertTrue(out.endswith(b"\r\n\r\nWeiter mit Taste ...\r\n"), out[-80:])
        status, out, err = run_exe(["-w", "/?"])
        self.assertEqual((0, b""), (status, err))
        self.assertTrue(out.endswith(oem(USAGE) + b"\r\nWeiter mit Taste ..."), out[-80:])


class WineWalkTest(unittest.TestCase):
    def setUp(self):
        self.root = make_root(self)

    def walk(self, args, **kwargs):
        status, out, err = run_exe(list(args), **kwargs)
        self.assertEqual(0, status, err)
        text = stdout_text(self, out)
        summary = dirorun.parse_summary(text)
        self.assertEqual(["", ""], summary.after)
        return summary, after_banner(self, text), err

    def slack_line(self, file_sizes):
        if CLUSTER is None:
            self.skipTest("the Unix volume of drive Z: has two block sizes; its cluster is unknown")
        return "Inklusive Cluster-Verschnitt: " + pair(sum(sizes.clusters(s, CLUSTER) for s in file_sizes))

    def test_counts_gross_size_and_slack_of_a_small_tree(self):
        files = {"a.txt": 1500, "sub/b.bin": 5000, "sub/deeper/c": 3, "sub/deeper/empty": 0, "other/d": 70000}
        fill(self.root, [{"dir": "lonely"}] + [{"file": p, "size": n} for p, n in files.items()])
        summary, body, err = self.walk([win(self.root)])
        self.assertEqual(b"", err)
        total = sum(files.values())
        counts = "%d Dateien, %d Ordner" % (len(files), 5)
        self.assertEqual(["Brutto", "Total"], summary.order)
        self.assertEqual([counts, pair(total)], summary["Brutto"])
        self.assertEqual([counts, pair(total), self.slack_line(files.values())], summary["Total"])
        self.assertEqual([], subtotal_lines(body))

    def test_subtotal_lines_for_one_and_two_levels_with_backslash_paths(self):
        files = {"a/x": 1500, "a/deep/y": 3000, "a/deep/deeper/z": 7, "b/big": 1048576, "top": 1023}
        fill(self.root, [{"dir": "empty"}] + [{"file": p, "size": n} for p, n in files.items()])
        total = sum(files.values())
        root = win(self.root)

        summary, body, err = self.walk(["-s:1", root])
        self.assertEqual(b"", err)
        self.assertEqual([">>> %s: %s" % (root, pair(total))], subtotal_lines(body))

        summary, body, err = self.walk(["-s:2", root])
        self.assertEqual(b"", err)
        lines = subtotal_lines(body)
        expected = {">>> %s\\a: %s" % (root, pair(1500 + 3000 + 7)), ">>> %s\\b: %s" % (root, pair(1048576)),
                    ">>> %s\\empty: %s" % (root, pair(0))}
        # Folders come in the order of the listing; the root's line comes last.
        self.assertEqual(expected, set(lines[:-1]))
        self.assertEqual(">>> %s: %s" % (root, pair(total)), lines[-1])
        self.assertEqual(["%d Dateien, 6 Ordner" % len(files), pair(total)], summary["Brutto"])

    def test_no_spinner_because_con_does_not_open_without_a_console(self):
        fill(self.root, [{"file": "f%03d" % i, "size": 1} for i in range(250)])
        status, out, err = run_exe([win(self.root)])
        self.assertEqual((0, b""), (status, err))
        # The spinner would write "-\r" and the like; without "CON" there is none.
        self.assertNotIn(b"\r", out.replace(b"\r\n", b""))
        self.assertIn(b"\r\n \r\nBrutto:\r\n\t250 Dateien, 1 Ordner\r\n", out)

    def test_roots_in_the_device_forms_are_measured_on_their_volume(self):
        files = {"a.bin": 5000, "sub/b": 2}
        fill(self.root, [{"file": p, "size": n} for p, n in files.items()])
        cluster = cluster_of(self.root)
        if cluster is None:
            self.skipTest("the Unix volume of the trees has two block sizes; its cluster is unknown")
        drive = map_drive(self, self.root)
        unix = "\\\\?\\unix" + self.root.replace("/", "\\")
        total = sum(files.values())
        slack = "Inklusive Cluster-Verschnitt: " + pair(sum(sizes.clusters(n, cluster) for n in files.values()))
        # The root as typed, and as the subtotal line shows it.
        for given, shown in [(drive + "\\", drive + "\\"), ("\\\\?\\" + drive + "\\", "\\\\?\\" + drive + "\\"),
                             ("\\\\.\\" + drive + "\\", "\\\\.\\" + drive + "\\"), (unix, unix),
                             (unix + "\\", unix), ("\\\\?\\" + win(self.root), "\\\\?\\" + win(self.root))]:
            with self.subTest(root=given):
                summary, body, err = self.walk(["-s:1", given])
                self.assertEqual(b"", err)
                self.assertEqual([">>> %s: %s" % (shown, pair(total))], subtotal_lines(body))
                counts = "2 Dateien, 2 Ordner"
                self.assertEqual([counts, pair(total), slack], summary["Total"])

    def test_a_device_path_root_deeper_than_260_characters_keeps_every_entry(self):
        names = ["geraet%d_%s" % (i, chr(ord("a") + i) * 60) for i in range(7)]
        chain = "/".join(names)
        fill(self.root, [{"file": chain + "/unten.bin", "size": 321}])
        plain = win(self.root)
        device = "\\\\.\\" + plain
        self.assertGreater(len(device) + len(chain), 400)
        summary, _, err = self.walk(["-s:-1", plain])
        self.assertEqual(b"", err)
        self.assertEqual(["1 Dateien, 8 Ordner", pair(321)], summary["Brutto"])
        summary, body, err = self.walk(["-s:-1", device])
        self.assertEqual(b"", err)
        self.assertEqual(["1 Dateien, 8 Ordner", pair(321)], summary["Brutto"])
        # Below 260 characters the device form, beyond them the drive's long form.
        lines = subtotal_lines(body)
        self.assertEqual(8, len(lines))
        self.assertTrue(all(line.startswith((">>> " + device, ">>> \\\\?\\" + plain)) for line in lines), lines)
        self.assertTrue(lines[0].startswith(">>> \\\\?\\" + plain + "\\"), lines[0])
        self.assertTrue(all(line.endswith(": " + pair(321)) for line in lines), lines)

    def test_a_folder_argument_of_260_characters_or_more_is_checked_and_walked_in_its_long_form(self):
        # Windows without long-path support refuses such a path unless it carries the prefix;
        # Wine takes both, so the prefix shows in the root's line.
        name = "lang_" + "l" * 200
        for length in (259, 260):
            with self.subTest(length=length):
                parent = os.path.join(self.root, str(length))
                tail = length - len(win(parent)) - 1
                folder = os.path.join(parent, (name * 2)[:tail])
                fill(self.root, [{"file": os.path.relpath(folder, self.root) + "/d", "size": 99}])
                self.assertEqual(length, len(win(folder)))
                summary, body, err = self.walk(["-s:1", win(folder) + "\\"])
                self.assertEqual(b"", err)
                shown = ("\\\\?\\" if length >= 260 else "") + win(folder)
                self.assertEqual([">>> %s: %s" % (shown, pair(99))], subtotal_lines(body))
                self.assertEqual(["1 Dateien, 1 Ordner", pair(99)], summary["Brutto"])

    def test_paths_beyond_260_characters_are_walked_with_the_long_path_prefix(self):
        names = ["ordner%d_%s" % (i, chr(ord("a") + i) * 60) for i in range(7)]
        chain = ["/".join(names[:i + 1]) for i in range(len(names))]
        bottom = chain[-1] + "/datei_am_boden.bin"
        middle = chain[3] + "/mitte.txt"
        fill(self.root, [{"file": bottom, "size": 777}, {"file": middle, "size": 4097}])
        root = win(self.root)
        self.assertGreater(len(win(os.path.join(self.root, bottom))), 400)

        # The path the walk builds for each folder: a joined path of 260 characters or more
        # gets "\\?\" once, and everything below inherits it.
        built = [root]
        for name in names:
            parent = built[-1] + "\\"
            path = parent + name
            if not parent.startswith("\\\\?\\") and len(path) >= 260:
                path = "\\\\?\\" + path
            built.append(path)
        self.assertTrue(built[-1].startswith("\\\\?\\") and not built[1].startswith("\\\\?\\"))
        below = [777 + (4097 if depth <= 4 else 0) for depth in range(len(built))]

        summary, body, err = self.walk(["-s:-1", root])
        self.assertEqual(b"", err)
        # Every folder has a line, the deepest first; the deep ones carry the prefix.
        expected = [">>> %s: %s" % (path, pair(size)) for path, size in zip(built, below)]
        self.assertEqual(list(reversed(expected)), subtotal_lines(body))
        self.assertIn("\\\\?\\Z:\\tmp\\", "\n".join(subtotal_lines(body)))
        counts = "2 Dateien, %d Ordner" % len(built)
        self.assertEqual([counts, pair(777 + 4097)], summary["Brutto"])
        self.assertEqual([counts, pair(777 + 4097), self.slack_line([777, 4097])], summary["Total"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a tmpfs for the sparse files")
    def test_totals_of_2_to_the_63_and_more_are_positive_in_both_halves_of_the_pair(self):
        use(self, TmpfsMount(self.root, size_mb=1))
        for name in ["a", "b"]:
            with open(os.path.join(self.root, name), "wb") as f:
                f.truncate(2 ** 63 - 1)
        for extra, total in [([], 2 ** 64 - 2), (["c"], 2 ** 64 - 1)]:
            for name in extra:
                with open(os.path.join(self.root, name), "wb") as f:
                    f.write(b"x")
            summary, _, err = self.walk(["-q", win(self.root)])
            self.assertEqual(b"", err)
            self.assertEqual(["%d Dateien, 1 Ordner" % (2 + len(extra)), pair(total)], summary["Brutto"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a small tmpfs")
    def test_standard_output_on_a_full_volume_ends_with_status_2_and_the_reason(self):
        fill(self.root, [{"dir": "ordner-%03d" % i} for i in range(100)])
        full = make_root(self)
        use(self, TmpfsMount(full, size_mb=1))
        # Room for one page of 4 KiB: far less than a subtotal line per folder takes.
        with open(os.path.join(full, "filler"), "wb") as f:
            f.write(b"\0" * ((1 << 20) - 4096))
        with open(os.path.join(full, "report"), "wb") as report:
            status, _, err = run_exe(["-s:2", win(self.root)], stdout=report)
        self.assertEqual(2, status)
        # The system's message brings its own CR LF; the line still ends once.
        self.assertEqual(oem("*** Fehler: Der Bericht konnte nicht vollständig geschrieben werden: %s\n"
                             % WINE_MESSAGES[ERROR_DISK_FULL]), err)
        self.assertEqual(4096, os.path.getsize(os.path.join(full, "report")))

    def test_lines_beyond_1024_characters_are_whole(self):
        # A chain whose deepest folder lies some 1,300 characters below Z:\.
        names = ["tiefe%02d_%s" % (i, chr(ord("a") + i) * 60) for i in range(19)]
        bottom = "/".join(names)
        fill(self.root, [{"file": bottom + "/datei.bin", "size": 1536}, {"file": names[0] + "/oben", "size": 100}])
        root = win(self.root)
        built = [root]
        for name in names:
            parent = built[-1] + "\\"
            path = parent + name
            if not parent.startswith("\\\\?\\") and len(path) >= 260:
                path = "\\\\?\\" + path
            built.append(path)
        self.assertGreater(len(built[-1]), 1300)
        below = [1536 + (100 if depth <= 1 else 0) for depth in range(len(built))]
        status, out, err = run_exe(["-s:-1", root])
        self.assertEqual((0, b""), (status, err))
        body = after_banner(self, stdout_text(self, out))
        expected = [">>> %s: %s" % (path, pair(size)) for path, size in zip(built, below)]
        self.assertEqual(list(reversed(expected)), subtotal_lines(body))
        self.assertGreater(max(len(line) for line in subtotal_lines(body)), 1330)

    def test_a_double_byte_oem_code_page_gets_whole_lines_in_cp932(self):
        if not japanese_locale():
            self.skipTest("the locale ja_JP.UTF-8 is not installed (scripts/install-deps --test makes it)")
        folder = "日本語のフォルダ_Größe_" + "データ" * 20
        fill(self.root, [{"file": folder + "/ファイル.bin", "size": 1536}, {"file": "übrig_残り.txt", "size": 2048}])
        root = win(self.root)
        status, out, err = run_exe(["-s:2", root], extra=JAPANESE)
        self.assertEqual((0, b""), (status, err))
        slack = (sizes.clusters(1536, CLUSTER) + sizes.clusters(2048, CLUSTER)) if CLUSTER else None
        lines = [">>> %s\\%s: %s" % (root, folder, pair(1536)), ">>> %s: %s" % (root, pair(3584)), " ", "Brutto:",
                 "\t2 Dateien, 2 Ordner", "\t" + pair(3584), "Total:", "\t2 Dateien, 2 Ordner", "\t" + pair(3584)]
        if slack:
            lines.append("\tInklusive Cluster-Verschnitt: " + pair(slack))
        body = "\n".join(lines) + "\n\n"
        # Every byte is cp932, and the text is ours: whole lines, nothing after them.
        title = BANNER_TITLE.translate(CP932_BEST_FIT)
        self.assertTrue(out.startswith(crlf(title).encode("cp932")), out[:200])
        self.assertEqual(crlf(body.translate(CP932_BEST_FIT)).encode("cp932"), out[out.index(b"\r\n\r\n", 3) + 4:])

    def test_a_chain_as_deep_as_wine_reaches_is_walked_to_the_bottom(self):
        # Wine hands each path to Linux as one name below the prefix's drive link, so a
        # name of PATH_MAX bytes (4096) bounds the depth it reaches: about 2,000 folders
        # of one letter.  Beyond that Wine's own calls fail, whatever the program does.
        drive_z = os.path.join(PREFIX, "dosdevices", "z:")
        depth = (4000 - len(drive_z) - len(self.root) - len("/bottom")) // 2
        self.addCleanup(remove_chain, self.root, "a")
        make_chain(self.root, depth, "a", 4321)
        # Wine's path conversions make this walk take a minute.
        summary, _, err = self.walk([win(self.root)], timeout=600)
        self.assertEqual(b"", err)
        counts = "1 Dateien, %d Ordner" % (depth + 1)
        self.assertEqual([counts, pair(4321)], summary["Brutto"])
        self.assertEqual([counts, pair(4321), self.slack_line([4321])], summary["Total"])

    def streams_tree(self):
        fill(self.root, [{"file": "f", "size": 5}, {"stream": "f", "name": "info", "size": 100},
                         {"dir": "d"}, {"stream": "d", "name": "fold", "size": 12}])
        # On Linux the xattrs are there (the Linux build lists them as named streams).
        self.assertEqual(100, len(os.getxattr(os.path.join(self.root, "f"), "user.info")))
        self.assertEqual(12, len(os.getxattr(os.path.join(self.root, "d"), "user.fold")))
        return [self.root, os.path.join(self.root, "f"), os.path.join(self.root, "d")]

    def check_no_streams(self, out):
        text = stdout_text(self, out)
        summary = dirorun.parse_summary(text)
        self.assertNotIn("STREAMS:", text)
        self.assertEqual(["Brutto", "Total"], summary.order)
        self.assertEqual(["1 Dateien, 2 Ordner", pair(5)], summary["Brutto"])
        self.assertEqual(["1 Dateien, 2 Ordner", pair(5)], summary["Total"][:2])

    def test_no_stream_block_because_find_first_stream_is_a_stub(self):
        try:
            paths = self.streams_tree()
        except OSError as error:
            self.skipTest("no user xattrs on /tmp: %s" % error)
        # Wine's own notes on its file functions show which stream call was tried.
        status, out, err = run_exe(["-a", win(self.root)], debug="-all,fixme+file")
        self.assertEqual(0, status)
        self.check_no_streams(out)
        notes = err.decode("utf-8", "replace").splitlines()
        self.assertNotIn("***", err.decode("utf-8", "replace"))
        for path in paths:
            escaped = win(path).replace("\\", "\\\\")
            self.assertTrue(any("FindFirstStreamW" in n and escaped in n and "stub" in n for n in notes),
                            "no stub note for %s in %s" % (escaped, notes))
        self.assertFalse(any("NtQueryInformationFile" in n for n in notes), notes)

    def test_no_stream_block_on_old_windows_because_the_native_query_lacks_the_stream_class(self):
        try:
            paths = self.streams_tree()
        except OSError as error:
            self.skipTest("no user xattrs on /tmp: %s" % error)
        # Wine reports version 5.2 to a program of this name: the walk takes the emulation.
        folder = make_root(self)
        old = os.path.join(folder, "dirometer-old.exe")
        shutil.copyfile(EXE, old)
        status, _, err = run_wine(["reg", "add", r"HKCU\Software\Wine\AppDefaults\dirometer-old.exe", "/v",
                                   "Version", "/d", "winxp64", "/f"])
        self.assertEqual(0, status, err)
        status, out, err = run_exe(["-a", win(self.root)], exe=old, debug="-all,fixme+file")
        self.assertEqual(0, status)
        self.check_no_streams(out)
        notes = err.decode("utf-8", "replace").splitlines()
        self.assertNotIn("***", err.decode("utf-8", "replace"))
        # One stream query per folder and file, each refused by Wine.
        self.assertEqual(len(paths), sum("NtQueryInformationFile" in n and "(22)" in n for n in notes), notes)
        self.assertFalse(any("FindFirstStreamW" in n for n in notes), notes)

    def test_hard_links_without_object_ids_are_counted_once_by_their_file_index(self):
        fill(self.root, [{"file": "a/h1", "size": 1000}, {"link": "b/h2", "to": "a/h1"},
                         {"file": "plain", "size": 10}])
        names = [win(os.path.join(self.root, p)) for p in ("a/h1", "b/h2")]
        for option in ["-la", "-l"]:
            with self.subTest(option=option):
                summary, body, err = self.walk([option, win(self.root)])
                # FSCTL_CREATE_OR_GET_OBJECT_ID fails with 50 on each name; the file's index
                # names it instead, with no error line.
                self.assertEqual(b"", err)
                self.assertIn("HARDLINKS:\n%s\n  = %s\n" % tuple(names), body)
                self.assertEqual(["Brutto", "Hardlinks", "Total"], summary.order)
                self.assertEqual(["3 Dateien, 3 Ordner", pair(2010)], summary["Brutto"])
                self.assertEqual(["1 Dateien", pair(1000)], summary["Hardlinks"])
                self.assertEqual(["2 Dateien, 3 Ordner", pair(1010), self.slack_line([1000, 10])],
                                 summary["Total"])
        summary, _, err = self.walk(["-q", win(self.root)])
        self.assertEqual(b"", err)
        self.assertEqual(["2 Dateien, 3 Ordner", pair(1010), self.slack_line([1000, 10])], summary["Total"])

    def test_export_with_backslash_root_hard_link_identity_and_the_viewers_totals(self):
        fill(self.root, [{"file": "T/a/h1", "size": 1000}, {"link": "T/b/h2", "to": "T/a/h1"},
                         {"file": "T/plain", "size": 10}, {"file": "T/Maße", "size": 5}])
        export = os.path.join(self.root, "Export.JSON")
        summary, _, err = self.walk(["-o:" + win(export), win(self.root)])
        self.assertEqual(b"", err)
        with open(export, "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
        top, children = data[3][0], data[3][1:]
        self.assertEqual(win(self.root), top["name"])
        # The export itself lies beside T, as the file that it was when the walk met it.
        self.assertEqual(["Export.JSON", "T"], sorted(c[0]["name"] if isinstance(c, list) else c["name"]
                                                      for c in children))
        tree = [c for c in children if isinstance(c, list)][0]
        files = {}
        for entry in tree[1:]:
            for item in (entry[1:] if isinstance(entry, list) else [entry]):
                files[item["name"]] = item
        self.assertEqual({"h1", "h2", "plain", "Maße"}, set(files))
        # Without object ids the file index is the identity, the same under both names.
        self.assertEqual((files["h1"]["dev"], files["h1"]["ino"]), (files["h2"]["dev"], files["h2"]["ino"]))
        self.assertEqual((True, 2), (files["h2"]["hlnkc"], files["h2"]["nlink"]))
        self.assertEqual(1000, files["h2"]["asize"])
        if shutil.which("ncdu") is None:
            self.skipTest("ncdu is needed to open the export")
        files_and_folders = dirorun.integers(summary["Brutto"][0])
        figures = summary.bytes_of("Total")
        if len(figures) < 2:
            self.skipTest("the Unix volume of drive Z: has two block sizes; its cluster is unknown")
        total, slack = figures
        self.assertEqual((sum(files_and_folders) - 1, slack, total), ncdu_figures(export, "T"))

    def test_the_walk_asks_for_the_find_level_of_windows_7_the_minimum_the_readme_names(self):
        # FindExInfoBasic (1) and FIND_FIRST_EX_LARGE_FETCH (2) came with Windows 7; Windows
        # Vista refuses them, so Windows 7 is the first version the programs walk on.
        fill(self.root, [{"file": "sub/f", "size": 1}])
        status, _, err = run_exe(["-q", win(self.root)], debug="-all,trace+file")
        self.assertEqual(0, status)
        escaped = win(self.root).replace("\\", "\\\\")
        calls = [n.split("FindFirstFileExW ", 1)[1] for n in err.decode("utf-8", "replace").splitlines()
                 if "FindFirstFileExW" in n and escaped in n]
        self.assertEqual(3, len(calls), calls)
        for call in calls:
            level, flags = call.split()[1], call.split()[-1]
            self.assertEqual(("1", "2"), (level, flags), call)
        with open(os.path.join(dirorun.REPO, "README.md"), encoding="utf-8") as f:
            readme = " ".join(f.read().split())
        self.assertIn("So both programs run on Windows 7 and later", readme)
        self.assertNotIn("Vista and later;", readme)

    def test_system32_by_its_windows_name_is_the_real_folder_also_for_the_32_bit_build(self):
        # A 32-bit process under WOW64 sees syswow64 under this name unless the walk switches
        # the redirection off; the Unix names of both folders are never redirected.
        windows = os.path.join(PREFIX, "drive_c", "windows")
        gross = {}
        for name, path in (("by name", r"C:\windows\system32"),
                           ("system32", win(os.path.join(windows, "system32"))),
                           ("syswow64", win(os.path.join(windows, "syswow64")))):
            summary, _, _ = self.walk(["-q", path])
            gross[name] = summary["Brutto"]
        self.assertEqual(gross["system32"], gross["by name"])
        self.assertNotEqual(gross["syswow64"], gross["by name"])


def wine_line(args, redirect=None):
    """A shell line that runs "wine <args>" as run_wine does, standard output to redirect if given."""
    env = wine_env()
    settings = (["-u %s" % key for key, value in env.items() if value is None] +
                ["%s=%s" % (key, shlex.quote(value)) for key, value in env.items() if value is not None])
    line = "env %s %s %s" % (" ".join(settings), shlex.quote(WINE), " ".join(shlex.quote(a) for a in args))
    if redirect is not None:
        line += " > " + shlex.quote(redirect)
    return line + "; echo EXIT=$?; sleep 60"


@unittest.skipUnless(shutil.which("tmux"), "tmux is needed for the console tests")
class WineConsoleTest(unittest.TestCase):
    """In a terminal Wine gives the program a console: what a user at a Windows console sees."""

    WIDTH = 250

    def setUp(self):
        self.root = make_root(self)

    def screen_of(self, args, redirect=None):
        with dirorun.TmuxSession(wine_line(args, redirect), width=self.WIDTH, height=50) as tmux:
            return tmux.wait_for("EXIT=", timeout=RUN_TIMEOUT)

    def test_names_outside_the_oem_code_page_show_on_the_console(self):
        # Neither cp437 nor cp850 has these characters; the conversion to them makes "?".
        name = "Ordner_日本語_€_ķ"
        fill(self.root, [{"file": name + "/x", "size": 10}])
        screen = self.screen_of([EXE, "-s:2", win(self.root)])
        self.assertIn(">>> %s: %s" % (win(os.path.join(self.root, name)), pair(10)), screen)
        self.assertIn("Dirometer v", screen)
        self.assertIn("Zeigt die wahre Größe von Ordnern an.", screen)
        self.assertIn("EXIT=0", screen)

    def test_the_programs_own_texts_show_on_a_utf_8_console(self):
        # "chcp 65001" sets the console's code page to UTF-8: text in the OEM code page would
        # show as garbage there.
        command = "chcp 65001 >nul & %s -?" % win(os.path.abspath(EXE))
        screen = self.screen_of(["cmd", "/c", command])
        self.assertIn("Zeigt die wahre Größe von Ordnern an.", screen)
        self.assertIn("Zwischensummen für Ordner bis Tiefe n anzeigen", screen)

    def test_the_key_prompt_is_on_the_console_when_standard_output_is_redirected(self):
        fill(self.root, [{"file": "f", "size": 3}])
        report = os.path.join(make_root(self), "report.txt")
        command = wine_line([EXE, "-w", win(self.root)], redirect=report)
        with dirorun.TmuxSession(command, width=self.WIDTH, height=50) as tmux:
            tmux.wait_for("Weiter mit Taste ...", timeout=RUN_TIMEOUT)
            self.assertFalse(os.path.exists(report) and b"Weiter" in open(report, "rb").read())
            tmux.send_keys("q", literal=True)
            screen = tmux.wait_for("EXIT=0", timeout=RUN_TIMEOUT)
        self.assertNotIn("Brutto:", screen)
        with open(report, "rb") as f:
            out = f.read()
        self.assertNotIn(b"Weiter", out)
        summary = dirorun.parse_summary(stdout_text(self, out))
        self.assertEqual(["1 Dateien, 1 Ordner", pair(3)], summary["Brutto"])
        self.assertTrue(out.endswith(b"\r\n\r\n"), out[-40:])


@unittest.skipUnless(os.geteuid() == 0 and (shutil.which("setpriv") or shutil.which("runuser")),
                     "needs root to run Wine as an unprivileged user")
class WineUnprivilegedTest(unittest.TestCase):
    """Root reads every folder, also under Wine; a user who may not list one meets a real failure."""

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="dirometer-wine-nobody-", dir="/tmp")
        os.chmod(cls.base, 0o755)
        cls.home = os.path.join(cls.base, "home")
        os.mkdir(cls.home)
        uid, gid = dirorun._user_ids("nobody")
        os.chown(cls.home, uid, gid)
        cls.prefix = os.path.join(cls.home, "prefix")
        cls.env = {"HOME": cls.home}
        try:
            status, out, err = run_wine(["wineboot", "--init"], prefix=cls.prefix, user="nobody", extra=cls.env,
                                        timeout=300)
            if status != 0:
                raise RuntimeError("wineboot as nobody failed: %s" % err.decode(errors="replace"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        subprocess.run(dirorun.as_user_prefix("nobody") + ["wineserver", "-k"],
                       env=dict(os.environ, WINEPREFIX=cls.prefix), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(cls.base, ignore_errors=True)

    def run_as_nobody(self, args, merge_stderr=False, exe=None):
        return run_exe(args, exe=exe, prefix=self.prefix, user="nobody", extra=self.env, merge_stderr=merge_stderr)

    def test_program_in_a_folder_only_its_owner_may_enter(self):
        # A clone in root's home (mode 700): Wine, running as nobody, could not open the
        # program there.
        private = tempfile.mkdtemp(prefix="dirometer-wine-private-")
        self.addCleanup(shutil.rmtree, private, True)
        os.chmod(private, 0o700)
        exe = os.path.join(private, "dirometer.exe")
        shutil.copy2(EXE, exe)
        root = make_root(self, 0o755)
        fill(root, [{"file": "a", "size": 70}])
        status, out, err = self.run_as_nobody([win(root)], exe=exe)
        self.assertEqual((0, b""), (status, err))
        self.assertEqual(["1 Dateien, 1 Ordner", pair(70)], dirorun.parse_summary(stdout_text(self, out))["Brutto"])

    def test_unlistable_folder_gives_access_denied_from_format_message(self):
        root = make_root(self, 0o755)
        fill(root, [{"file": "locked/inner/secret", "size": 50}, {"file": "open.txt", "size": 70},
                    {"chmod": "locked", "mode": 0o000}])
        locked = win(os.path.join(root, "locked"))

        status, out, err = self.run_as_nobody(["-s:2", win(root)])
        self.assertEqual(0, status)
        self.assertEqual(error_line(locked, ERROR_ACCESS_DENIED), err)
        text = stdout_text(self, out)
        summary = dirorun.parse_summary(text)
        self.assertEqual(["1 Dateien, 2 Ordner", pair(70)], summary["Brutto"])
        self.assertIn(">>> %s: %s" % (locked, pair(0)), summary.before)

        # Both streams in one file keep their order: the error comes before the folder's line.
        status, merged, _ = self.run_as_nobody(["-s:2", win(root)], merge_stderr=True)
        self.assertEqual(0, status)
        error_at = merged.index(error_line(locked, ERROR_ACCESS_DENIED))
        self.assertLess(error_at, merged.index(oem(">>> %s: " % locked)))

        # Under -x the failure stops the walk; the summary still follows.
        status, out, err = self.run_as_nobody(["-x", win(root)])
        self.assertEqual((0, error_line(locked, ERROR_ACCESS_DENIED)), (status, err))
        dirorun.parse_summary(stdout_text(self, out))

        # With -q nothing is reported.
        status, out, err = self.run_as_nobody(["-q", win(root)])
        self.assertEqual((0, b""), (status, err))

    def test_an_error_line_beyond_1024_characters_keeps_its_message_and_line_end(self):
        root = make_root(self, 0o755)
        chain = "/".join("stufe%02d_%s" % (i, "x" * 60) for i in range(17))
        fill(root, [{"file": chain + "/locked/inner", "size": 5}, {"file": chain + "/offen", "size": 70},
                    {"chmod": chain + "/locked", "mode": 0o000}])
        locked = "\\\\?\\" + win(os.path.join(root, chain, "locked"))
        self.assertGreater(len(locked), 1100)
        status, out, err = self.run_as_nobody([win(root)])
        self.assertEqual(0, status)
        self.assertEqual(error_line(locked, ERROR_ACCESS_DENIED), err)
        summary = dirorun.parse_summary(stdout_text(self, out))
        self.assertEqual(["1 Dateien, 19 Ordner", pair(70)], summary["Brutto"])


if __name__ == "__main__":
    unittest.main()
