/*
 * Builds paths in place in a caller's buffer and adds the long-path prefix once a path reaches
 * MAX_PATH. JoinPathWith places the separator and leaves the name to AppendToPath, which decides
 * on the prefix before it copies the text. RemoveLongPathPrefix reverses that, given the path's
 * former start.
 */
#include "walk/join_path.h"

#include <cwchar>
#include <memory>

#include "windows_paths.h"

namespace {

const wchar_t kLongPathStart[] = L"\\\\?\\";
constexpr size_t kLongPathStartLength = 4;

// A path of this length no longer fits MAX_PATH with its terminator.
bool PassesMaxPath(size_t length) { return length >= MAX_PATH; }

// Puts the long-path prefix in front of the path held in buffer (length n); a path of no
// form that takes one stays as it is.
bool AddLongPathPrefix(wchar_t* buffer, size_t capacity, size_t n) {
  const LongPathPrefix prefix = LongPathPrefixFor(buffer);
  if (prefix.text == nullptr) return true;
  // If 8 prefix characters replace 2 of a 258-character path, 8 + 258 - 2 + 1 = 265 places are
  // needed.
  if (prefix.length + n - prefix.replaced + 1 > capacity) return false;
  // The tail moves first, terminator included, as the prefix would otherwise overwrite it; the
  // ranges may overlap.
  wmemmove(buffer + prefix.length, buffer + prefix.replaced, n - prefix.replaced + 1);
  wmemcpy(buffer, prefix.text, prefix.length);
  return true;
}

}  // namespace

bool StartsWithLongPathPrefix(const wchar_t* path) {
  return path != nullptr && wcsncmp(path, kLongPathStart, kLongPathStartLength) == 0;
}

void KeepFormerStart(const wchar_t* path, size_t length, wchar_t formerStart[kFormerStartLength]) {
  for (size_t i = 0; i < kFormerStartLength; ++i) formerStart[i] = i < length ? path[i] : 0;
}

void RemoveLongPathPrefix(wchar_t* pathBuffer, const wchar_t* formerStart) {
  if (!StartsWithLongPathPrefix(pathBuffer)) return;
  // The same choice of prefix as AddLongPathPrefix made for the former path.
  const LongPathPrefix prefix = LongPathPrefixFor(formerStart);
  if (prefix.text == nullptr) return;
  const size_t n = wcslen(pathBuffer);
  wmemmove(pathBuffer + prefix.replaced, pathBuffer + prefix.length, n - prefix.length + 1);
  // The replaced characters are no longer in the buffer, so they come from the kept start.
  wmemcpy(pathBuffer, formerStart, prefix.replaced);
}

int AppendToPath(wchar_t* pathBuffer, size_t capacity, const wchar_t* text, bool usePrefix) {
  if (pathBuffer == nullptr) return 0;
  size_t n = wcslen(pathBuffer);
  const size_t textLength = wcslen(text);
  // A path of 255 characters and a text of 5 make 260, which already gets the prefix.
  if (usePrefix && !StartsWithLongPathPrefix(pathBuffer) && PassesMaxPath(n + textLength)) {
    if (!AddLongPathPrefix(pathBuffer, capacity, n)) return 0;
    n = wcslen(pathBuffer);
  }
  if (n + textLength + 1 > capacity) return 0;
  wmemcpy(pathBuffer + n, text, textLength + 1);
  return 1;
}

int JoinPathWith(wchar_t* pathBuffer, size_t capacity, const wchar_t* name, wchar_t separator, bool usePrefix) {
  if (pathBuffer == nullptr) return 0;
  size_t n = wcslen(pathBuffer);
  if (n > 0 && pathBuffer[n - 1] != separator) {
    if (n + 2 > capacity) return 0;
    // This stays in the buffer when the append below fails, so a caller that goes on with the path
    // must cut it back.
    pathBuffer[n++] = separator;
    pathBuffer[n] = 0;
  }
  if (name == nullptr) return 1;
  return AppendToPath(pathBuffer, capacity, name, usePrefix);
}

std::wstring LongPathForm(const std::wstring& path, bool usePrefix) {
  if (!usePrefix || StartsWithLongPathPrefix(path.c_str()) || !PassesMaxPath(path.size())) return path;
  const LongPathPrefix prefix = LongPathPrefixFor(path.c_str());
  if (prefix.text == nullptr) return path;
  return std::wstring(prefix.text, prefix.length) + path.substr(prefix.replaced);
}
