"""Run the built binary and read what it prints.

    status, out, err = run(["-q", folder])
    summary = parse_summary(out)
    summary["Total"]           # the block's lines, leading tab removed
    summary.bytes_of("Total")  # exact byte counts "(1.234 Bytes)" of the block, as ints

The binary is $DIROMETER (set by ctest), else build/dirometer of the repository.
"""

import atexit
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

DEFAULT_TIMEOUT = 120


def binary():
    """Path of the program under test."""
    return os.environ.get("DIROMETER") or os.path.join(REPO, "build", "dirometer")


def _user_ids(user):
    """(uid, gid) of a user name or uid; an unknown uid gets the same number as gid."""
    if isinstance(user, int):
        try:
            return user, pwd.getpwuid(user).pw_gid
        except KeyError:
            return user, user
    entry = pwd.getpwnam(user)
    return entry.pw_uid, entry.pw_gid


def as_user_prefix(user):
    """Command prefix that runs a program as user (name or uid) with no extra groups.

    setpriv needs no PAM and no login shell; runuser is the fallback.
    """
    uid, gid = _user_ids(user)
    if shutil.which("setpriv"):
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"]
    runuser = shutil.which("runuser") or "/usr/sbin/runuser"
    if os.path.exists(runuser):
        return [runuser, "-u", pwd.getpwuid(uid).pw_name, "--"]
    raise RuntimeError("neither setpriv nor runuser is available to change the user")


# The working folder of a run as another user that names none: the test's own may lie
# where only its owner may look.
USER_WORKING_FOLDER = "/"

_readable_copies = {}
_copies_folder = None


def _remove_copies():
    if _copies_folder is not None:
        shutil.rmtree(_copies_folder, ignore_errors=True)


def runnable_by(user, program):
    """program's path, or the path of a copy of it that user may run (a program that
    needs nothing beside it: the binary under test, dirometer.exe).

    A clone may lie where only its owner can look (root's home has mode 700): a program
    run as another user is then copied, once per process, into a folder that everyone
    may read; the copy is removed when the process ends.
    """
    program = os.path.abspath(program)
    probe = subprocess.run(as_user_prefix(user) + ["test", "-r", program, "-a", "-x", program],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode == 0:
        return program
    stamp = os.stat(program)
    key = (program, stamp.st_mtime_ns, stamp.st_size)
    if key not in _readable_copies:
        global _copies_folder
        if _copies_folder is None:
            _copies_folder = tempfile.mkdtemp(prefix="dirometer-programs-")
            os.chmod(_copies_folder, 0o755)
            atexit.register(_remove_copies)
        folder = tempfile.mkdtemp(dir=_copies_folder)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(program))
        shutil.copy2(program, copy)
        os.chmod(copy, 0o755)
        _readable_copies[key] = copy
    return _readable_copies[key]


def run(args, cwd=None, user=None, env=None, input=None, merge_stderr=False,
        timeout=DEFAULT_TIMEOUT, program=None, preexec_fn=None):
    """Run the binary with args; returns (status, stdout bytes, stderr bytes).

    env entries are added to (value None: removed from) the current environment.
    input is bytes for standard input (else /dev/null).  merge_stderr sends standard
    error into the same pipe, so the order of both is kept; stderr is then b"".
    The program runs in a session of its own, without a controlling terminal, so
    the console device is absent (a key wait returns at once).  user runs it as
    that user (e.g. "nobody"), in "/" unless cwd names a folder; a binary that user
    may not reach where it lies (a clone in a folder of mode 700) is run from a copy
    that user may read.  program runs another program instead of the binary, as it
    is.  preexec_fn runs in the child before the program starts (as subprocess
    has it).  A run that outlives timeout fails the test with what it printed so far.
    """
    if program is None:
        program = binary() if user is None else runnable_by(user, binary())
    if user is not None and cwd is None:
        cwd = USER_WORKING_FOLDER
    argv = [os.fsencode(a) for a in [program] + list(args)]
    if user is not None:
        argv = [os.fsencode(a) for a in as_user_prefix(user)] + argv
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    proc = subprocess.Popen(
        argv, cwd=cwd, env=full_env,
        stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
        start_new_session=True, preexec_fn=preexec_fn)
    try:
        out, err = proc.communicate(input=input, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("%s did not end within %s s; stdout so far:\n%s\nstderr:\n%s" % (
            b" ".join(argv).decode(errors="replace"), timeout,
            out.decode(errors="replace"), (err or b"").decode(errors="replace")))
    return proc.returncode, out, err or b""


# --------------------------------------------------------------------------- peak memory

# Runs the program as its child with a stack of 8 MiB and, when asked, fewer open
# descriptors; writes the child's peak resident set in KiB to the file named first.
MEASURING_WRAPPER = """
import os, resource, subprocess, sys
report, files = sys.argv[1], int(sys.argv[2])
stack_hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
wanted = 8 << 20
if stack_hard != resource.RLIM_INFINITY and stack_hard < wanted:
    wanted = stack_hard
resource.setrlimit(resource.RLIMIT_STACK, (wanted, stack_hard))
if files:
    resource.setrlimit(resource.RLIMIT_NOFILE, (files, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
status = subprocess.run(sys.argv[3:]).returncode
with open(report, "w") as f:
    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(status if status >= 0 else 128 - status)
"""


def one_processor():
    """For preexec_fn: the process may use one processor, so the walk has no read-ahead
    helpers."""
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})


def two_processors():
    """For preexec_fn: the process may use two processors, the walk's and one helper's."""
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))


def several_processors():
    """Whether this process may use more than one processor (the walk then has helpers)."""
    return len(os.sched_getaffinity(0)) > 1


def sanitized():
    """Whether the program under test is built with AddressSanitizer or ThreadSanitizer:
    their shadow memory makes the resident set say nothing of the program's own needs,
    and their checks make each call of a deep walk many times slower."""
    with open(binary(), "rb") as f:
        program = f.read()
    return b"__asan_init" in program or b"__tsan_init" in program


def run_measured(args, files=0, timeout=600):
    """(status, stdout, stderr, peak resident set in bytes) of a run of the program."""
    with tempfile.NamedTemporaryFile(prefix="dirometer-rss-") as report:
        status, out, err = run(["-c", MEASURING_WRAPPER, report.name, str(files), binary()] + list(args),
                               program=sys.executable, timeout=timeout)
        with open(report.name) as f:
            peak = int(f.read() or 0) * 1024
    return status, out, err, peak


def text(data):
    """Bytes printed by the program as text; undecodable bytes survive as surrogates."""
    return data.decode("utf-8", "surrogateescape")


def run_interrupted(args, function, command, env=None, timeout=DEFAULT_TIMEOUT, passes=0):
    """Run the binary under gdb; at its first call of function (after passes calls that
    are let through), run command (a list), then go on.

    Changes a tree at a chosen moment of the walk, between two calls of the program.
    Returns (status, stdout bytes, stderr bytes, gdb's log); the program's output goes to
    files, so gdb's own lines stay apart.  Skips the test where gdb may not trace.
    """
    if shutil.which("gdb") is None:
        raise unittest.SkipTest("gdb is needed to stop the program in the middle of a walk")
    full_env = dict(os.environ, LANG="C")
    full_env.update(env or {})
    # A leak check cannot stop the threads of a traced process; a sanitized build is
    # checked for everything else under gdb.
    full_env["ASAN_OPTIONS"] = (full_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    with tempfile.TemporaryDirectory(prefix="dirometer-gdb-") as scratch:
        out_file, err_file = os.path.join(scratch, "out"), os.path.join(scratch, "err")
        script = os.path.join(scratch, "script.gdb")
        with open(script, "w") as f:
            f.write("set pagination off\nset confirm off\n"
                    "break %s\nignore $bpnum %d\ncommands\nsilent\nshell %s\ndelete\ncontinue\nend\n"
                    "run %s > %s 2> %s\n"
                    % (function, passes, shlex.join(command), " ".join(shlex.quote(os.fsdecode(a)) for a in args),
                       shlex.quote(out_file), shlex.quote(err_file)))
        proc = subprocess.run(["gdb", "-batch", "-nx", "-x", script, "--args", binary()],
                              env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
        log = proc.stdout.decode(errors="replace")
        if "ptrace" in log and "not permitted" in log:
            raise unittest.SkipTest("gdb may not trace here: " + log[-300:])
        # gdb gives the exit code in octal.
        ended = re.search(r"exited (normally|with code (\d+))", log)
        if ended is None:
            raise AssertionError("the program did not end under gdb:\n" + log)
        status = int(ended.group(2), 8) if ended.group(2) else 0
        with open(out_file, "rb") as f:
            out = f.read()
        with open(err_file, "rb") as f:
            err = f.read()
    return status, out, err, log


# --------------------------------------------------------------------------- summary

_BYTES = re.compile(r"\(([0-9.]+) Bytes\)")


def dotted_to_int(dotted):
    """'1.234.567' -> 1234567."""
    return int(dotted.replace(".", ""))


def exact_bytes(line):
    """Every exact count "(1.234 Bytes)" in a line, as ints."""
    return [dotted_to_int(m) for m in _BYTES.findall(line)]


def integers(line):
    """Every integer in a line, in order (a dotted count is one integer)."""
    return [dotted_to_int(m) for m in re.findall(r"-?\d+(?:\.\d{3})*", line)]


class Summary(dict):
    """The summary blocks: title (without the colon) -> the block's lines, tab removed.

    .raw holds the summary's lines as printed (from the line with the single blank),
    .before what came before it (banner, listings, subtotal lines), .after what
    followed the last block (the final line end, a prompt), .order the titles in
    order of appearance.
    """

    def __init__(self):
        super().__init__()
        self.raw = []
        self.before = []
        self.after = []
        self.order = []

    def bytes_of(self, title):
        """The exact byte counts of a block, in order of its lines."""
        counts = []
        for line in self[title]:
            counts.extend(exact_bytes(line))
        return counts

    def integers_of(self, title, line=0):
        """The integers in one line of a block (dotted counts joined)."""
        return integers(self[title][line])

    def line_with(self, title, start):
        """The block's line that starts with start (after the tab), or None."""
        for line in self[title]:
            if line.startswith(start):
                return line
        return None


def parse_summary(stdout):
    """Split the program's standard output into its summary blocks.

    The summary begins at the last line that holds a single blank; each block is a
    line "Title:" followed by lines that begin with a tab.  Nothing about the
    figures is assumed.  Raises ValueError when there is no summary.
    """
    lines = text(stdout).split("\n") if isinstance(stdout, bytes) else stdout.split("\n")
    start = None
    for i, line in enumerate(lines):
        if line == " " and i + 1 < len(lines) and lines[i + 1].endswith(":"):
            start = i
    if start is None:
        raise ValueError("no summary in output:\n" + "\n".join(lines))
    summary = Summary()
    summary.before = lines[:start]
    i = start + 1
    title = None
    while i < len(lines):
        line = lines[i]
        if line.startswith("\t") and title is not None:
            summary[title].append(line[1:])
        elif line.endswith(":") and not line.startswith("\t") and line.strip():
            title = line[:-1]
            if title in summary:
                raise ValueError("block %r twice in summary" % title)
            summary[title] = []
            summary.order.append(title)
        else:
            break
        i += 1
    summary.raw = lines[start:i]
    summary.after = lines[i:]
    return summary


# --------------------------------------------------------------------------- tmux

class TmuxSession:
    """A detached tmux session with a fixed size on a server of its own.

    The server has a private socket, so no other tmux is touched; close() (or the
    end of a with-block) kills that server.
    """

    _counter = 0

    def __init__(self, command, width=100, height=30, cwd=None, env=None):
        TmuxSession._counter += 1
        self.socket = "/tmp/dirometer-tmux-%d-%d" % (os.getpid(), TmuxSession._counter)
        self.status_file = self.socket + ".status"
        self.name = "e2e"
        self.width = width
        self.height = height
        self.command = command
        self.cwd = cwd
        self.env = env
        self._open = False

    def tmux(self, *args, check=True):
        proc = subprocess.run(["tmux", "-S", self.socket] + list(args),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)
        if check and proc.returncode != 0:
            raise RuntimeError("tmux %s failed: %s" % (" ".join(args),
                                                       proc.stderr.decode(errors="replace")))
        return proc.stdout

    def start(self):
        """Start the session running command (a list; run through the shell as one line)."""
        if isinstance(self.command, (list, tuple)):
            line = " ".join(shlex.quote(os.fsdecode(a)) for a in self.command)
        else:
            line = self.command
        # The pane stays after the program ends, so its last screen can be read;
        # no status line, so the pane has the whole size.  Set in the server's
        # configuration, before the program starts, so a quick program is not missed.
        with open(self.socket + ".conf", "w") as conf:
            conf.write("set -g remain-on-exit on\nset -g status off\nset -g history-limit 10000\n")
        args = ["-f", self.socket + ".conf", "new-session", "-d", "-s", self.name,
                "-x", str(self.width), "-y", str(self.height)]
        if self.cwd:
            args += ["-c", self.cwd]
        for key, value in (self.env or {}).items():
            args += ["-e", "%s=%s" % (key, value)]
        # The shell records the status: tmux now and then leaves a quickly ended
        # program unreaped, so its own pane_dead_status cannot be relied on.
        args.append("%s; echo $? > %s" % (line, shlex.quote(self.status_file)))
        self._open = True
        self.tmux(*args)
        return self

    def send_keys(self, *keys, literal=False):
        """send-keys to the pane; literal=True sends the text as it is (-l)."""
        args = ["send-keys", "-t", self.name]
        if literal:
            args.append("-l")
        self.tmux(*(args + list(keys)))

    def capture(self, escapes=False, history=False):
        """The pane's text (capture-pane -p; -e keeps colour escapes)."""
        args = ["capture-pane", "-p", "-t", self.name]
        if escapes:
            args.append("-e")
        if history:
            args += ["-S", "-"]
        return self.tmux(*args).decode("utf-8", "replace")

    def wait_for(self, needle, timeout=20, escapes=False):
        """Poll the pane until needle appears; returns the screen, or fails with it."""
        deadline = time.monotonic() + timeout
        screen = ""
        while True:
            screen = self.capture(escapes=escapes)
            if needle in screen:
                return screen
            if time.monotonic() > deadline:
                raise AssertionError("%r did not appear within %s s; screen:\n%s" % (
                    needle, timeout, screen))
            time.sleep(0.05)

    def exit_status(self):
        """The ended command line's exit status, or None while it runs."""
        try:
            with open(self.status_file) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        # Written by the shell in one go; a partial line is still being written.
        return int(text) if text.endswith("\n") else None

    def wait_until_ended(self, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            status = self.exit_status()
            if status is not None:
                return status
            if time.monotonic() > deadline:
                raise AssertionError("program in tmux did not end; screen:\n" + self.capture())
            time.sleep(0.05)

    def close(self):
        if self._open:
            self._open = False
            self.tmux("kill-server", check=False)
        for leftover in (self.socket, self.socket + ".conf", self.status_file):
            try:
                os.unlink(leftover)
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False
