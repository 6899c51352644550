// Joining a folder path and a name in a path buffer.
#pragma once

#include <cstddef>

#include "win32.h"

// Appends the separator (unless the path is empty or already ends with one) and the name.
// With usePrefix, a joined path of 260 characters or more gets the long-path prefix
// ("\\?\" for drive paths, "\\?\UNC\" for share paths) once. 1 on success, 0 when the
// buffer is missing or the result would not fit.
// capacity counts the buffer's characters, terminator included.
int JoinPathWith(wchar_t* pathBuffer, size_t capacity, const wchar_t* name, wchar_t separator, bool usePrefix);
// The same in the platform's form (its separator, prefixes on Windows only), in a buffer of
// kPathCapacity characters.
int JoinPath(wchar_t* pathBuffer, const wchar_t* name);

// Whether the path begins with "\\?\" (the share prefix begins so too).
bool StartsWithLongPathPrefix(const wchar_t* path);
// Undoes the prefix that JoinPathWith put in front of a path whose first two characters
// were formerStart[0..1] (fewer when it was shorter): the buffer holds the former path
// again, followed by what was joined to it.
void RemoveLongPathPrefix(wchar_t* pathBuffer, const wchar_t* formerStart);
