#include "walk/join_path.h"

#include <cwchar>
#include <memory>

#include "app/options.h"

namespace {

const wchar_t kDrivePrefix[] = L"\\\\?\\";
const wchar_t kSharePrefix[] = L"\\\\?\\UNC\\";
constexpr size_t kDrivePrefixLength = 4;
constexpr size_t kSharePrefixLength = 8;

// Puts the long-path prefix in front of the path held in buffer (length n).
bool AddLongPathPrefix(wchar_t* buffer, size_t capacity, size_t n) {
  std::unique_ptr<wchar_t[]> old(new wchar_t[n + 1]);
  wmemcpy(old.get(), buffer, n + 1);
  if (n >= 2 && old[1] == L':') {
    if (kDrivePrefixLength + n + 1 > capacity) return false;
    wmemcpy(buffer, kDrivePrefix, kDrivePrefixLength);
    wmemcpy(buffer + kDrivePrefixLength, old.get(), n + 1);
  } else {
    // A share path begins with two backslashes, which the prefix replaces.
    size_t skip = n >= 2 ? 2 : n;
    if (kSharePrefixLength + n - skip + 1 > capacity) return false;
    wmemcpy(buffer, kSharePrefix, kSharePrefixLength);
    wmemcpy(buffer + kSharePrefixLength, old.get() + skip, n - skip + 1);
  }
  return true;
}

}  // namespace

bool StartsWithLongPathPrefix(const wchar_t* path) {
  return path != nullptr && wcsncmp(path, kDrivePrefix, kDrivePrefixLength) == 0;
}

void RemoveLongPathPrefix(wchar_t* pathBuffer, const wchar_t* formerStart) {
  if (!StartsWithLongPathPrefix(pathBuffer)) return;
  const size_t n = wcslen(pathBuffer);
  // The same choice of prefix as AddLongPathPrefix made for the former path.
  if (formerStart[0] != 0 && formerStart[1] == L':') {
    wmemmove(pathBuffer, pathBuffer + kDrivePrefixLength, n - kDrivePrefixLength + 1);
  } else {
    const size_t skip = formerStart[0] == 0 ? 0 : formerStart[1] == 0 ? 1 : 2;
    wmemmove(pathBuffer + skip, pathBuffer + kSharePrefixLength, n - kSharePrefixLength + 1);
    wmemcpy(pathBuffer, formerStart, skip);
  }
}

int JoinPathWith(wchar_t* pathBuffer, size_t capacity, const wchar_t* name, wchar_t separator, bool usePrefix) {
  if (pathBuffer == nullptr) return 0;
  size_t n = wcslen(pathBuffer);
  if (n > 0 && pathBuffer[n - 1] != separator) {
    if (n + 2 > capacity) return 0;
    pathBuffer[n++] = separator;
    pathBuffer[n] = 0;
  }
  if (name == nullptr) return 1;
  size_t nameLength = wcslen(name);
  if (usePrefix && !StartsWithLongPathPrefix(pathBuffer) && n + nameLength >= MAX_PATH) {
    if (!AddLongPathPrefix(pathBuffer, capacity, n)) return 0;
    n = wcslen(pathBuffer);
  }
  if (n + nameLength + 1 > capacity) return 0;
  wmemcpy(pathBuffer + n, name, nameLength + 1);
  return 1;
}

int JoinPath(wchar_t* pathBuffer, const wchar_t* name) {
  return JoinPathWith(pathBuffer, kPathCapacity, name, kPathSeparator, kUseLongPathPrefix);
}
