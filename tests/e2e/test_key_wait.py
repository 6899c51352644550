"""The key wait of -w takes one key press whole: no byte of it reaches the shell afterwards."""

import os
import shlex
import shutil
import tempfile
import unittest

import dirorun


@unittest.skipUnless(shutil.which("tmux"), "tmux is needed for the terminal tests")
class KeyWaitInATerminal(unittest.TestCase):
    # (tmux key, sent as text): keys of one byte, of several UTF-8 bytes, and escape sequences.
    KEYS = [
        ("q", True),
        ("ä", True),
        ("Escape", False),
        ("Up", False),
        ("Left", False),
        ("F5", False),
        ("PageDown", False),
    ]

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dirometer-key-")
        self.addCleanup(shutil.rmtree, self.root, True)
        open(os.path.join(self.root, "f"), "w").close()

    def test_every_byte_of_the_key_is_taken(self):
        # After the program, the shell reads one line: the word sent after the key
        # press, and whatever the program left unread before it. cat -v shows
        # escape bytes as ^[.
        command = ("%s -w %s; echo EXIT=$?; read -r line; printf 'LINE=[%%s]\\n' \"$line\" | cat -v; sleep 30"
                   % (shlex.quote(dirorun.binary()), shlex.quote(self.root)))
        for key, literal in self.KEYS:
            with self.subTest(key=key), dirorun.TmuxSession(command) as tmux:
                tmux.wait_for("Weiter mit Taste ...")
                tmux.send_keys(key, literal=literal)
                tmux.wait_for("EXIT=0")
                tmux.send_keys("NEXT", literal=True)
                tmux.send_keys("Enter")
                screen = tmux.wait_for("LINE=[")
                line = [l for l in screen.split("\n") if l.startswith("LINE=[")][0]
                self.assertEqual("LINE=[NEXT]", line, screen)


if __name__ == "__main__":
    unittest.main()
