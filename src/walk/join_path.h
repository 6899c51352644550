// Joining a folder path and a name in a path buffer.
#pragma once

#include <cstddef>
#include <string>

#include "win32.h"

// Appends the separator (unless the path is empty or already ends with one) and the name.
// With usePrefix, a joined path of 260 characters or more gets the long-path prefix
// ("\\?\" for drive and device paths, "\\?\UNC\" for share paths) once. 1 on success, 0
// when the buffer is missing or the result would not fit.
// capacity counts the buffer's characters, terminator included.
int JoinPathWith(wchar_t* pathBuffer, size_t capacity, const wchar_t* name, wchar_t separator, bool usePrefix);
// Appends text without a separator (a stream's name to its file's path), with the long-path
// prefix as JoinPathWith puts it.
int AppendToPath(wchar_t* pathBuffer, size_t capacity, const wchar_t* text, bool usePrefix);
// A full path as the system takes it: with usePrefix, one of 260 characters or more gets the
// long-path prefix that JoinPathWith would give it.
std::wstring LongPathForm(const std::wstring& path, bool usePrefix = kUseLongPathPrefix);

// Whether the path begins with "\\?\" (the share prefix begins so too).
bool StartsWithLongPathPrefix(const wchar_t* path);
// How much of a path's start RemoveLongPathPrefix needs to know.
constexpr size_t kFormerStartLength = 4;
// Keeps the first characters of a path of the given length (zeros after its end).
void KeepFormerStart(const wchar_t* path, size_t length, wchar_t formerStart[kFormerStartLength]);
// Undoes the prefix that JoinPathWith put in front of a path that began with formerStart
// (as KeepFormerStart kept it): the buffer holds the former path again, followed by what
// was joined to it.
void RemoveLongPathPrefix(wchar_t* pathBuffer, const wchar_t* formerStart);
