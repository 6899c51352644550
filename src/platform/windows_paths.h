// The forms of Windows paths that the system's shell helpers do not all know: roots in the
// device forms ("\\?\C:\", "\\.\C:\", "\\?\Volume{...}\", "\\?\UNC\server\share") and the
// long-path prefix that each form of full path takes. Pure text rules, built on both
// platforms, so that they are tested everywhere; only the Windows build walks by them.
#pragma once

#include <cstddef>

// The length of the root at the start of a full path, its backslash included where one
// follows it: "C:\", "\\server\share", the same after "\\?\UNC\", and after "\\?\" or
// "\\.\" a drive ("\\?\C:\") or a device of one name ("\\?\Volume{...}\"). 0 when the
// path begins with no root of these forms (a relative path, "C:" alone, the volume device
// "\\?\C:").
size_t WindowsRootLength(const wchar_t* path);

// Whether the path is a root and nothing more: "C:\", "\\?\C:\", "\\?\Volume{...}\",
// "\\server\share" and "\\?\UNC\server\share", the share forms with or without their
// last backslash.
bool IsWindowsRoot(const wchar_t* path);

// What a full path needs to pass MAX_PATH: the prefix to put in front of it, which replaces
// the path's first `replaced` characters. A drive path keeps them all ("\\?\" + "C:\..."),
// a share path gives up its two backslashes ("\\?\UNC\" + "server\..."), a device path
// its "\\.\" (the same namespace as "\\?\"). No prefix (nullptr) for a path that has one
// already or has none of these forms.
struct LongPathPrefix {
  const wchar_t* text;
  size_t length;
  size_t replaced;
};
// start: the path's first four characters (fewer when it is shorter, then terminated).
LongPathPrefix LongPathPrefixFor(const wchar_t* start);
// The characters of a path's start that LongPathPrefixFor needs to decide.
constexpr size_t kLongPathPrefixDecidingLength = 4;
