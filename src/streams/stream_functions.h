// The three stream operations the calculator lists streams with: the system's own, or
// the emulation over the native stream query. Both sets share these signatures.
#pragma once

#include "win32.h"

typedef HANDLE(WINAPI* FindFirstStreamFunction)(LPCWSTR path, STREAM_INFO_LEVELS level, LPVOID record,
                                                 DWORD flags);
typedef BOOL(WINAPI* FindNextStreamFunction)(HANDLE search, LPVOID record);
typedef BOOL(WINAPI* FindStreamCloseFunction)(HANDLE search);

struct StreamFunctions {
  FindFirstStreamFunction findFirstStream;
  FindNextStreamFunction findNextStream;
  FindStreamCloseFunction findStreamClose;
};

// Major version 6 and later list streams with the system's functions, older ones with the emulation.
StreamFunctions SelectStreamFunctions(DWORD osMajorVersion);
