// Path helpers of the shell on POSIX paths: "/" separates, "/" alone is the root.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "error_codes.h"
#include "folder_anchors.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// getcwd without a length limit; false with errno set when it fails.
bool CurrentDirectory(std::string* out) {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      out->assign(buffer.data());
      return true;
    }
    if (errno != ERANGE || buffer.size() > (size_t{1} << 24)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

// Removes ".", ".." and doubled separators without looking at the file system.
// A trailing separator of the input is kept (as Windows keeps a trailing
// backslash) unless the path ends in "." or "..".
std::wstring Normalize(const std::wstring& absolute) {
  std::vector<std::wstring> parts;
  size_t pos = 0;
  bool trailing = false;
  while (pos < absolute.size()) {
    size_t end = absolute.find(L'/', pos);
    if (end == std::wstring::npos) end = absolute.size();
    const std::wstring part = absolute.substr(pos, end - pos);
    if (part.empty()) {
      // doubled or trailing separator: nothing to keep
    } else if (part == L".") {
      trailing = false;
    } else if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
      trailing = false;
    } else {
      parts.push_back(part);
      trailing = end < absolute.size();
    }
    pos = end + 1;
  }
  std::wstring result;
  for (const std::wstring& part : parts) result += L"/" + part;
  if (result.empty()) return L"/";
  if (trailing) result += L"/";
  return result;
}

// The full path of a path: a relative one is taken against the current directory (nothing is
// searched), then normalized lexically. False with the last error set when it cannot be had.
bool Qualify(LPCWSTR path, std::wstring* result) {
  if (path == nullptr || path[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::wstring absolute;
  if (path[0] != L'/') {
    std::string cwd;
    if (!CurrentDirectory(&cwd)) {
      SetLastErrorFromErrno(true);
      return false;
    }
    absolute = DecodeName(cwd) + L"/";
  }
  // A ':' of a path given here is part of a name, never a stream's separator.
  absolute += EscapeNameColons(path);
  *result = Normalize(absolute);
  return true;
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR path, DWORD capacity, LPWSTR buffer, LPWSTR* filePart) {
  std::wstring result;
  if (!Qualify(path, &result)) return 0;
  // As on Windows: a buffer that is too small gets nothing, the result is the size it needs.
  if (buffer == nullptr || result.size() + 1 > capacity) return static_cast<DWORD>(result.size() + 1);
  result.copy(buffer, result.size());
  buffer[result.size()] = L'\0';
  if (filePart != nullptr) {
    const size_t slash = result.rfind(L'/');
    *filePart = slash + 1 < result.size() ? buffer + slash + 1 : nullptr;
  }
  return static_cast<DWORD>(result.size());
}

BOOL PathIsDirectoryW(LPCWSTR path) {
  if (path == nullptr || path[0] == L'\0') return FALSE;
  struct stat info;
  // stat follows links: a link to a folder is a folder here, as a junction is on Windows.
  // A folder argument qualified against a deep current directory may pass PATH_MAX.
  const ResolvedPath where(EncodeUtf8(path), true);
  if (where.error() != 0) errno = where.error();
  if (where.error() != 0 || fstatat(where.dirfd(), where.name(), &info, 0) != 0) {
    SetLastErrorFromErrno(true);
    return FALSE;
  }
  return S_ISDIR(info.st_mode) ? TRUE : FALSE;
}

BOOL PathIsRootW(LPCWSTR path) { return path != nullptr && path[0] == L'/' && path[1] == L'\0'; }

LPWSTR PathRemoveBackslashW(LPWSTR path) {
  if (path == nullptr) return nullptr;
  const size_t length = std::wcslen(path);
  if (length == 0) return path;
  wchar_t* last = path + length - 1;
  // Like Windows: the root keeps its separator; the result points at the removed
  // separator (now the terminator) or else at the last character.
  if (*last == L'/' && length > 1) *last = L'\0';
  return last;
}

void PathStripPathW(LPWSTR path) {
  if (path == nullptr) return;
  const size_t length = std::wcslen(path);
  // The last separator that is not the final character: "/a/b/" keeps "b/", as Windows does.
  size_t cut = std::wstring::npos;
  for (size_t i = 0; i + 1 < length; ++i) {
    if (path[i] == L'/') cut = i;
  }
  if (cut == std::wstring::npos) return;
  std::memmove(path, path + cut + 1, (length - cut) * sizeof(wchar_t));
}

void PathRemoveExtensionW(LPWSTR path) {
  if (path == nullptr) return;
  wchar_t* name = path;
  for (wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'/') name = p + 1;
  }
  // The last dot of the last component; a leading dot names a hidden file, not an extension.
  wchar_t* dot = nullptr;
  for (wchar_t* p = name; *p != L'\0'; ++p) {
    if (*p == L'.' && p != name) dot = p;
  }
  if (dot != nullptr) *dot = L'\0';
}

DWORD GetCurrentDirectoryW(DWORD capacity, LPWSTR buffer) {
  std::string cwd;
  if (!CurrentDirectory(&cwd)) {
    SetLastErrorFromErrno(true);
    return 0;
  }
  const std::wstring wide = DecodeName(cwd);
  if (buffer == nullptr || wide.size() + 1 > capacity) return static_cast<DWORD>(wide.size() + 1);
  wide.copy(buffer, wide.size());
  buffer[wide.size()] = L'\0';
  return static_cast<DWORD>(wide.size());
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD capacity) {
  if (module != nullptr && module != GetModuleHandleW(nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only the program itself has a file name here
    return 0;
  }
  std::vector<char> link(PATH_MAX);
  ssize_t length;
  for (;;) {
    length = readlink("/proc/self/exe", link.data(), link.size());
    if (length < 0) {
      SetLastErrorFromErrno();
      return 0;
    }
    if (static_cast<size_t>(length) < link.size() || link.size() > (size_t{1} << 24)) break;
    link.resize(link.size() * 2);
  }
  const std::wstring wide = DecodeName(link.data(), static_cast<size_t>(length));
  if (buffer == nullptr || capacity == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // As on Windows: a name that does not fit is cut, terminated, and the full capacity returned.
  if (wide.size() + 1 > capacity) {
    wide.copy(buffer, capacity - 1);
    buffer[capacity - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return capacity;
  }
  wide.copy(buffer, wide.size());
  buffer[wide.size()] = L'\0';
  return static_cast<DWORD>(wide.size());
}
