/*
 * Works on text alone, without asking the system whether a path exists. WindowsRootLength tries
 * the prefixed forms first, then a share, then a drive, and the small helpers below measure the
 * pieces; IsWindowsRoot asks whether anything follows that length. LongPathPrefixFor is separate
 * and decides from the first four characters.
 */
#include "windows_paths.h"

#include <cwchar>

namespace {

const wchar_t kLongPrefix[] = L"\\\\?\\";
const wchar_t kDevicePrefix[] = L"\\\\.\\";
const wchar_t kSharePrefix[] = L"\\\\?\\UNC\\";
constexpr size_t kLongPrefixLength = 4;
constexpr size_t kSharePrefixLength = 8;

bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool StartsWith(const wchar_t* path, const wchar_t* start, size_t length) {
  // The comparison stops at a terminator, so a path shorter than the prefix is not read past its
  // end.
  return wcsncmp(path, start, length) == 0;
}

// The length of one name from path on: up to the next backslash or the end.
size_t NameLength(const wchar_t* path) {
  size_t length = 0;
  while (path[length] != 0 && path[length] != L'\\') ++length;
  return length;
}

// "server\share" from path on, and the backslash after it: its length, or 0 when a name
// is missing.
size_t ShareLength(const wchar_t* path) {
  const size_t server = NameLength(path);
  if (server == 0 || path[server] != L'\\') return 0;
  const size_t share = NameLength(path + server + 1);
  if (share == 0) return 0;
  const size_t length = server + 1 + share;
  return path[length] == L'\\' ? length + 1 : length;
}

// "C:\" from path on: 3, or 0.
size_t DriveRootLength(const wchar_t* path) {
  return IsLetter(path[0]) && path[1] == L':' && path[2] == L'\\' ? 3 : 0;
}

}  // namespace

size_t WindowsRootLength(const wchar_t* path) {
  if (path == nullptr) return 0;
  if (StartsWith(path, kLongPrefix, kLongPrefixLength) || StartsWith(path, kDevicePrefix, kLongPrefixLength)) {
    const wchar_t* rest = path + kLongPrefixLength;
    if (StartsWith(rest, L"UNC\\", 4)) {
      // For "\\?\UNC\srv\data\x" the share part is 3 + 1 + 4 characters and its backslash, 9, so
      // the root is 8 + 9 = 17 long.
      const size_t share = ShareLength(rest + 4);
      return share == 0 ? 0 : kSharePrefixLength + share;
    }
    // Decided here for good, or "\\?\C:x\" would pass below as a device named "C:x".
    if (IsLetter(rest[0]) && rest[1] == L':') {
      const size_t drive = DriveRootLength(rest);
      return drive == 0 ? 0 : kLongPrefixLength + drive;
    }
    const size_t device = NameLength(rest);
    return device == 0 || rest[device] != L'\\' ? 0 : kLongPrefixLength + device + 1;
  }
  if (path[0] == L'\\' && path[1] == L'\\') {
    const size_t share = ShareLength(path + 2);
    return share == 0 ? 0 : 2 + share;
  }
  return DriveRootLength(path);
}

bool IsWindowsRoot(const wchar_t* path) {
  const size_t length = WindowsRootLength(path);
  // A null path has length 0, so it is not dereferenced here.
  return length != 0 && path[length] == 0;
}

LongPathPrefix LongPathPrefixFor(const wchar_t* start) {
  if (start[0] != 0 && start[1] == L':') return {kLongPrefix, kLongPrefixLength, 0};
  // Must come before the share test, since this prefix begins with two backslashes as well.
  if (StartsWith(start, kLongPrefix, kLongPrefixLength)) return {nullptr, 0, 0};
  if (StartsWith(start, kDevicePrefix, kLongPrefixLength)) return {kLongPrefix, kLongPrefixLength, kLongPrefixLength};
  if (start[0] == L'\\' && start[1] == L'\\') return {kSharePrefix, kSharePrefixLength, 2};
  return {nullptr, 0, 0};
}
