"""One run of a program, measured: times, system calls, peak memory, or in a terminal.

Every run has standard input and output on /dev/null and standard error in a file (read back
when the run fails). A timed run starts in a session of its own without a controlling terminal
(as `setsid` gives), so a progress display has nowhere to write unless a run is meant to have a
terminal.
"""

import collections
import os
import re
import subprocess
import tempfile
import threading
import time


class Run:
    """What one run took: wall, user and system seconds, its exit status and error output."""

    def __init__(self, wall, user, system, status, errors):
        self.wall, self.user, self.system = wall, user, system
        self.status, self.errors = status, errors
        self.terminal_bytes = 0


def _spawn_and_wait(argv, file_actions, new_session):
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=file_actions,
                          setsid=new_session)
    _, wait_status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_utime, usage.ru_stime, os.waitstatus_to_exitcode(wait_status)


def _read_errors(path):
    with open(path, "rb") as errors:
        return errors.read().decode("utf-8", "replace")


def timed(argv, terminal=None):
    """Runs ARGV once; TERMINAL, a pseudo-terminal's device path, becomes its controlling
    terminal (opened as standard input in the new session)."""
    with tempfile.NamedTemporaryFile(prefix="bench-err-") as errors:
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, terminal or os.devnull, os.O_RDWR if terminal else os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, errors.name, os.O_WRONLY | os.O_TRUNC, 0),
        ]
        # posix_spawn makes the new session before it opens the files, so a terminal opened
        # without O_NOCTTY becomes the session's controlling terminal.
        wall, user, system, status = _spawn_and_wait(argv, actions, new_session=True)
        return Run(wall, user, system, status, _read_errors(errors.name))


def in_terminal(argv):
    """Runs ARGV with a fresh pseudo-terminal as its controlling terminal, whose output is
    read (and counted) as a terminal emulator would."""
    master, slave = os.openpty()
    device = os.ttyname(slave)
    received = [0]

    def drain():
        while True:
            try:
                chunk = os.read(master, 1 << 16)
            except OSError:  # EIO: the last holder of the terminal is gone
                return
            if not chunk:
                return
            received[0] += len(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        try:
            run = timed(argv, terminal=device)
        finally:
            # Held open until now: without any holder of the terminal the reader would see
            # its end (EIO) before the program opened it.
            os.close(slave)
            reader.join()
    finally:
        os.close(master)
    run.terminal_bytes = received[0]
    return run


def without_terminal(argv):
    """Runs ARGV through `setsid -w`: a new session, no controlling terminal."""
    return timed(["setsid", "-w"] + argv)


# strace -f lines: "PID name(args) = result", or a call cut in two by another thread's line:
# "PID name(args <unfinished ...>" then "PID <... name resumed>...", counted once.
_CALL = re.compile(r"^\d+\s+(?!<\.\.\.)([a-z_0-9]+)\(")
# Calls newer than strace 6.1, which it prints by number.
_NEWER_CALLS = {"syscall_0x1d0": "getxattrat", "syscall_0x1d1": "listxattrat",
                "syscall_0x1cf": "setxattrat", "syscall_0x1d2": "removexattrat"}


def system_calls(argv, trace_path):
    """Counts ARGV's system calls from a full trace (not strace -c, whose table leaves out calls
    that strace 6.1 does not know, such as listxattrat): a Counter of calls by name."""
    with tempfile.NamedTemporaryFile(prefix="bench-err-") as errors:
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, errors.name, os.O_WRONLY | os.O_TRUNC, 0),
        ]
        status = _spawn_and_wait(["strace", "-f", "-o", trace_path] + argv, actions, True)[3]
        if status != 0:
            raise RuntimeError("strace %s: exit status %d\n%s"
                               % (" ".join(argv), status, _read_errors(errors.name)))
    calls = collections.Counter()
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            match = _CALL.match(line)
            if match:
                name = match.group(1)
                calls[_NEWER_CALLS.get(name, name)] += 1
    return calls


def peak_memory_kib(argv):
    """ARGV's maximum resident set size in KiB, as GNU time -v reports it."""
    with tempfile.NamedTemporaryFile(prefix="bench-time-", mode="r") as report:
        run = timed(["/usr/bin/time", "-v", "-o", report.name] + argv)
        if run.status != 0:
            raise RuntimeError("%s: exit status %d\n%s" % (" ".join(argv), run.status, run.errors))
        for line in report:
            if "Maximum resident set size" in line:
                return int(line.rsplit(":", 1)[1])
    raise RuntimeError("/usr/bin/time gave no maximum resident set size")


def check(run, argv):
    """Raises unless RUN ended well."""
    if run.status != 0:
        raise RuntimeError("%s: exit status %d\n%s" % (" ".join(argv), run.status, run.errors))


def output_of(argv):
    """ARGV's standard output, error output and exit status, for comparing two builds."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, start_new_session=True, check=False)
    return done.stdout, done.stderr, done.returncode
