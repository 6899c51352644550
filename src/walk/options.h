// The option bits of FolderTraverser::flags, which the walk and its observers read, and the
// capacity of the paths they build.
#pragma once

#include "win32.h"

constexpr DWORD OPT_NO_RECURSION = 0x1;
constexpr DWORD OPT_REPORT_ERRORS = 0x2;
constexpr DWORD OPT_ABORT_ON_ERROR = 0x4;
constexpr DWORD OPT_LOG_HARDLINKS = 0x10000;
constexpr DWORD OPT_LOG_ALL_HARDLINKS = 0x20000;
constexpr DWORD OPT_LOG_REPARSE = 0x40000;
constexpr DWORD OPT_LOG_COMPRESSED = 0x80000;
constexpr DWORD OPT_LOG_SPARSE = 0x100000;
constexpr DWORD OPT_LOG_STREAMS = 0x200000;

// A path holds at most this many wide characters, terminator included.
constexpr DWORD kPathCapacity = static_cast<DWORD>(kPlatformPathCapacity);
