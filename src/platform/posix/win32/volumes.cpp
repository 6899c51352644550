// The volume that holds a path: its mount point, and its cluster figures.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "entry_facts.h"
#include "error_codes.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// Identity of the mount that holds the path, links followed.
bool KeyOf(const std::wstring& path, MountKey* key) {
  struct statx info;
  if (statx(AT_FDCWD, EncodeUtf8(path.c_str(), path.size()).c_str(), 0, kStatxMountIdBits, &info) != 0) return false;
  *key = MountKeyOf(info);
  return true;
}

// Length of the prefix without trailing separators (the root keeps its one).
size_t TrimSeparators(const std::wstring& path, size_t length) {
  while (length > 1 && path[length - 1] == L'/') --length;
  return length;
}

// Length of the parent of the prefix of the given length, or 0 at the root.
size_t ParentLength(const std::wstring& path, size_t length) {
  if (length <= 1) return 0;
  size_t cut = path.rfind(L'/', length - 1);
  if (cut == std::wstring::npos) return 0;
  return TrimSeparators(path, cut == 0 ? 1 : cut);
}

}  // namespace

// The mount point of the volume that holds the path, found by going up while the
// mount stays the same. Parts that do not exist (removed since the path was given,
// say) are passed over first. The result is always a prefix of the path,
// so links in it are kept as written.
BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR volumePath, DWORD capacity) {
  if (path == nullptr || path[0] != L'/' || volumePath == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  const std::wstring text(path);
  size_t length = TrimSeparators(text, text.size());
  MountKey key;
  while (!KeyOf(text.substr(0, length), &key)) {
    length = ParentLength(text, length);
    // Nothing along the path can be looked at: the root it is.
    if (length == 0) {
      length = 1;
      break;
    }
  }
  for (;;) {
    const size_t parent = ParentLength(text, length);
    if (parent == 0) break;
    MountKey parentKey;
    if (!KeyOf(text.substr(0, parent), &parentKey) || !SameMount(key, parentKey)) break;
    length = parent;
  }
  if (length + 1 > capacity) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  text.copy(volumePath, length);
  volumePath[length] = L'\0';
  return TRUE;
}

namespace {

DWORD Clamp32(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(value); }

}  // namespace

// One "sector" per cluster of f_frsize bytes, so their product is the fragment size
// that the file system allocates in.
BOOL GetDiskFreeSpaceW(LPCWSTR rootPath, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters) {
  const std::string bytes = rootPath == nullptr ? std::string(".") : EncodeUtf8(rootPath);
  if (bytes.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct statvfs info;
  if (statvfs(bytes.c_str(), &info) != 0) {
    SetLastErrorFromErrno(true);
    return FALSE;
  }
  const uint64_t fragment = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  if (sectorsPerCluster != nullptr) *sectorsPerCluster = 1;
  if (bytesPerSector != nullptr) *bytesPerSector = Clamp32(fragment);
  if (freeClusters != nullptr) *freeClusters = Clamp32(info.f_bavail);
  if (totalClusters != nullptr) *totalClusters = Clamp32(info.f_blocks);
  return TRUE;
}
