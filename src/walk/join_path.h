// Joining a folder path and a name in a buffer of kPathCapacity characters.
#pragma once

#include "win32.h"

// Appends the separator (unless the path is empty or already ends with one) and the name.
// With usePrefix, a joined path of 260 characters or more gets the long-path prefix
// ("\\?\" for drive paths, "\\?\UNC\" for share paths) once. 1 on success, 0 when the
// buffer is missing or the result would not fit.
int JoinPathWith(wchar_t* pathBuffer, const wchar_t* name, wchar_t separator, bool usePrefix);

// The platform's form: backslash and prefixes on Windows, "/" and no prefix elsewhere.
inline int JoinPath(wchar_t* pathBuffer, const wchar_t* name) {
  return JoinPathWith(pathBuffer, name, kPathSeparator, kUseLongPathPrefix);
}
