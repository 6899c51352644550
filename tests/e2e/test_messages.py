"""System messages come in one language, the C library's: its own texts and the layer's alike."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import dirorun
import volumes

# The layer's own text for a code without errno (ERROR_NOT_A_REPARSE_POINT), per language.
NOT_A_REPARSE_POINT = {
    "English": "The file or folder is not a reparse point.",
    "German": "Die Datei oder das Verzeichnis ist kein Analysepunkt.",
}

# (locale, LANGUAGE, the C library's language there). The library reads LANGUAGE before
# the locale, except in the locale "C"; it has no English catalogue, so "en" gives its
# untranslated texts.
ENVIRONMENTS = [
    ("C", None, "English"),
    ("C", "de", "English"),
    ("de_DE.UTF-8", None, "German"),
    ("C.UTF-8", "de", "German"),
    ("de_DE.UTF-8", "en", "English"),
]


def environment(locale, language):
    return {"LC_ALL": locale, "LANG": locale, "LANGUAGE": language}


def library_text(error, locale, language):
    """The C library's message for an errno value in an environment, from a process of its own."""
    env = dict(os.environ, LC_ALL=locale, LANG=locale)
    env.pop("LANGUAGE", None)
    if language:
        env["LANGUAGE"] = language
    proc = subprocess.run([sys.executable, "-c", "import locale, os, sys; locale.setlocale(locale.LC_ALL, '');"
                           "sys.stdout.buffer.write(os.strerror(int(sys.argv[1])).encode())", str(error)],
                          env=env, stdout=subprocess.PIPE, check=True)
    return proc.stdout.decode()


def locale_missing(locale):
    proc = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE, check=True)
    return locale != "C" and locale.replace(".UTF-8", ".utf8") not in proc.stdout.decode().split()


class SystemMessageLanguage(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dirometer-messages-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.chmod(self.root, 0o755)

    def for_each_environment(self, check):
        for locale, language, speaks in ENVIRONMENTS:
            with self.subTest(locale=locale, LANGUAGE=language):
                if locale_missing(locale):
                    message = "locale %s is not installed (scripts/install-deps --test makes it)" % locale
                    if volumes.strict_requirements():
                        self.fail(message)
                    self.skipTest(message)
                check(environment(locale, language), speaks)

    def test_own_text_of_a_code_without_errno(self):
        # A link that is a plain file by the time its reparse data is asked for: the layer
        # answers with a code that no errno stands behind.
        link = os.path.join(self.root, "l")

        def check(env, speaks):
            os.symlink("target", link)
            self.addCleanup(lambda: os.path.lexists(link) and os.unlink(link))
            status, _, err, log = dirorun.run_interrupted(
                ["-j", self.root], "CreateFileW", ["sh", "-c", 'rm "$0" && : > "$0"', link],
                env=dict(env, LANGUAGE=env["LANGUAGE"] or ""))
            os.unlink(link)
            self.assertEqual(0, status, log)
            self.assertEqual("*** %s: %s\n" % (link, NOT_A_REPARSE_POINT[speaks]), dirorun.text(err))

        self.for_each_environment(check)

    @unittest.skipIf(os.geteuid() != 0, "needs root to run the program as nobody")
    def test_library_text_of_an_errno(self):
        locked = os.path.join(self.root, "locked")
        os.mkdir(locked, 0o000)
        texts = {}

        def check(env, speaks):
            status, _, err = dirorun.run([self.root], user="nobody", env=env)
            self.assertEqual(0, status)
            expected = library_text(13, env["LC_ALL"], env["LANGUAGE"])
            texts.setdefault(speaks, set()).add(expected)
            self.assertEqual("*** %s: %s\n" % (locked, expected), dirorun.text(err))

        self.for_each_environment(check)
        # Each language is one text, and the two differ: the table names the language right.
        self.assertTrue(all(len(seen) == 1 for seen in texts.values()), texts)
        if len(texts) == 2:
            self.assertNotEqual(texts["English"], texts["German"])


if __name__ == "__main__":
    unittest.main()
