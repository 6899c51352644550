"""A process that sees the kernel as one before Linux 6.13: a seccomp filter answers
ENOSYS for the calls that such a kernel lacks (openat2 is older, but the walk must
also do without it), so the program takes the ways it has for those kernels."""

import ctypes
import errno
import os
import platform
import struct

# x86_64 numbers.
OPENAT2 = 437
SETXATTRAT = 463
GETXATTRAT = 464
LISTXATTRAT = 465
MISSING_CALLS = (OPENAT2, SETXATTRAT, GETXATTRAT, LISTXATTRAT)

_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2
_AUDIT_ARCH_X86_64 = 0xC000003E
_BPF_LD_W_ABS = 0x00 | 0x00 | 0x20
_BPF_JEQ_K = 0x05 | 0x10 | 0x00
_BPF_RET_K = 0x06 | 0x00
_RET_ALLOW = 0x7FFF0000
_RET_ERRNO = 0x00050000
_ARCH_OFFSET = 4
_NR_OFFSET = 0


def supported():
    return platform.machine() == "x86_64"


class _SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def _program(calls):
    def stmt(code, k):
        return struct.pack("=HBBI", code, 0, 0, k)

    def jump(k, if_true, if_false):
        return struct.pack("=HBBI", _BPF_JEQ_K, if_true, if_false, k)

    code = [stmt(_BPF_LD_W_ABS, _ARCH_OFFSET), jump(_AUDIT_ARCH_X86_64, 1, 0), stmt(_BPF_RET_K, _RET_ALLOW),
            stmt(_BPF_LD_W_ABS, _NR_OFFSET)]
    for call in calls:
        code += [jump(call, 0, 1), stmt(_BPF_RET_K, _RET_ERRNO | errno.ENOSYS)]
    code.append(stmt(_BPF_RET_K, _RET_ALLOW))
    return b"".join(code), len(code)


def deny_missing_calls(calls=MISSING_CALLS):
    """For preexec_fn: from here on this process and its children get ENOSYS for calls."""
    libc = ctypes.CDLL(None, use_errno=True)
    data, count = _program(calls)
    buffer = ctypes.create_string_buffer(data, len(data))
    prog = _SockFprog(count, ctypes.addressof(buffer))
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
    if libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_SECCOMP")


def answer_of(call):
    """errno of call (no arguments that matter) as this process sees it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    result = libc.syscall(ctypes.c_long(call), ctypes.c_long(-1), ctypes.c_char_p(b""), 0, 0, 0, 0)
    return 0 if result >= 0 else ctypes.get_errno()


if __name__ == "__main__":
    # The filter's own check: python3 older_kernel.py prints the answers under it.
    deny_missing_calls()
    print(" ".join("%d:%s" % (call, errno.errorcode.get(answer_of(call), "0")) for call in MISSING_CALLS))
    print("statx:%s" % (os.stat("/") is not None))
