// The one header through which the core reaches the operating system.
// On Windows it is the real Win32 API; elsewhere it is our own layer in posix/.
#pragma once

#ifdef _WIN32

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <shlwapi.h>
#include <winternl.h>
#include <conio.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "utf16_surrogates.h"
#include "windows_command_line.h"
#include "windows_paths.h"

// Windows paths use the backslash and know the long-path prefixes.
constexpr wchar_t kPathSeparator = L'\\';
constexpr bool kUseLongPathPrefix = true;
// "/" never begins a path on the command line, so it always introduces an option.
constexpr bool kSlashAlwaysIntroducesOption = true;
// The command shell passes -? on as it is.
constexpr bool kQuestionMarkIsPattern = false;
// The longest path the system handles, terminator included.
constexpr unsigned long kPlatformPathCapacity = 32760;
// A root in every form Windows gives one, the device forms ("\\?\C:\") included, which the
// shell's PathIsRootW does not know.
inline bool IsRootFolder(const wchar_t* path) { return IsWindowsRoot(path); }
// The arguments as the user meant them, read from the command line itself: the runtime's
// argv holds a quote where a quoted folder ended in a backslash.
inline std::vector<std::wstring> ProgramArguments(int, wchar_t**) {
  return SplitWindowsCommandLine(GetCommandLineW());
}

// The console device and the unechoed key read of the C runtime. An extended key
// (arrow, function key) comes as 0 or 0xE0 and then its own code on the next call;
// both are read, so that one key press is one key.
inline FILE* OpenConsoleDevice() { return _wfopen(L"CON", L"w"); }
// The spinner's mark and a carriage return; a console window has no jobs in the background.
inline BOOL ShowConsoleMark(FILE* console, char mark) {
  const char text[2] = {mark, '\r'};
  fwrite(text, 1, sizeof(text), console);
  fflush(console);
  return TRUE;
}
// A blank over the mark, and the cursor back in its column.
inline void ClearConsoleMark(FILE* console) {
  fwrite(" \r", 1, 2, console);
  fflush(console);
}
inline int ReadKeyWithoutEcho() {
  const int key = _getch();
  if (key == 0 || key == 0xE0) _getch();
  return key;
}
// The console that a stream of the C runtime writes to, or null when it goes elsewhere
// (a file, a pipe).
inline HANDLE ConsoleOfStream(FILE* stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}
// Writes text to a console as Unicode, so that every character shows whatever the console's
// code page; in pieces, since older consoles refuse a large write.
inline bool WriteConsoleText(HANDLE console, const wchar_t* text, size_t length) {
  constexpr size_t kPiece = 8192;
  while (length > 0) {
    size_t piece = length < kPiece ? length : kPiece;
    // A surrogate pair stays whole.
    if (piece < length && IsHighSurrogate(text[piece - 1])) --piece;
    DWORD written = 0;
    if (!WriteConsoleW(console, text, static_cast<DWORD>(piece), &written, nullptr) || written == 0) return false;
    text += written;
    length -= written;
  }
  return true;
}
// The system's code for the C runtime's last failed write (standard output on a full disk,
// a pipe whose reader left).
inline DWORD LastRuntimeWriteError() { return static_cast<DWORD>(_doserrno); }
// How the walk will go, told to the layer before it starts: Windows reads nothing ahead.
inline void AnnounceWalk(bool, bool) {}
// Whether a stream of the C runtime writes to a console rather than a file or a pipe.
inline bool StreamIsTerminal(FILE* stream) { return _isatty(_fileno(stream)) != 0; }
// A file opened for writing, made anew; null, with the last error set, when it cannot be.
inline FILE* OpenOutputFile(const wchar_t* path) { return _wfopen(path, L"wb"); }

#ifndef STATUS_BUFFER_OVERFLOW
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#endif

#else

#include <string>
#include <vector>

#include "posix/win32/win32_posix.h"

constexpr wchar_t kPathSeparator = L'/';
constexpr bool kUseLongPathPrefix = false;
// "/" begins every absolute path, so it introduces an option only before an option word.
constexpr bool kSlashAlwaysIntroducesOption = false;
// A shell may expand -? to the name of a file of two characters (-n, say) before the program
// sees it.
constexpr bool kQuestionMarkIsPattern = true;
// POSIX sets no limit on the depth of a tree, only on one name; deep trees pass 60,000 bytes.
constexpr unsigned long kPlatformPathCapacity = 1048576;
inline bool IsRootFolder(const wchar_t* path) { return PathIsRootW(path) != FALSE; }
// A terminal takes the narrow text, UTF-8, which shows every name already: no stream is
// written as a console.
inline HANDLE ConsoleOfStream(FILE*) { return nullptr; }
inline bool WriteConsoleText(HANDLE, const wchar_t*, size_t) { return false; }
// The arguments as the system passed them.
inline std::vector<std::wstring> ProgramArguments(int argc, wchar_t** argv) {
  return std::vector<std::wstring>(argv, argv + argc);
}

#endif

// Not declared by every SDK: the stream information class and the stream search level.
constexpr int kFileStreamInformationClass = 22;
// The class of FILE_ID_INFO for GetFileInformationByHandleEx.
constexpr int kFileIdInfoClass = 18;
// The most bytes one wide character takes in the narrow text the program converts to (UTF-8,
// an OEM code page); a narrow byte gives at most one wide character back.
constexpr int kMostNarrowBytesPerCharacter = 4;
