// ntfs-3g shows the NTFS metadata of every entry through system.* extended
// attributes. A volume is recognised once per device number and remembered.
#include "ntfs3g.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace {

// FUSE file systems (ntfs-3g among them, mounted as "fuse" or "fuseblk") all report this magic.
constexpr unsigned long kFuseSuperMagic = 0x65735546UL;
const char kAttribName[] = "system.ntfs_attrib_be";
const char kDosName[] = "system.ntfs_dos_name";

struct VolumeKey {
  dev_t device;
  uint64_t mountId;
  bool operator==(const VolumeKey& other) const { return device == other.device && mountId == other.mountId; }
};

struct VolumeKeyHash {
  size_t operator()(const VolumeKey& key) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(key.device) * 0x9E3779B97F4A7C15ULL ^ key.mountId);
  }
};

std::mutex cacheMutex;
std::unordered_map<VolumeKey, bool, VolumeKeyHash> volumeCache;

ssize_t GetAttribute(const char* path, const char* name, void* value, size_t size, bool followLast) {
  return followLast ? getxattr(path, name, value, size) : lgetxattr(path, name, value, size);
}

void Remember(const VolumeKey& key, bool isNtfs3g) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  volumeCache[key] = isNtfs3g;
}

}  // namespace

bool IsNtfs3gVolume(dev_t device, const char* probePath, bool followLast, uint64_t mountId) {
  const VolumeKey key{device, mountId};
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    const auto found = volumeCache.find(key);
    if (found != volumeCache.end()) return found->second;
  }
  if (probePath == nullptr || *probePath == '\0') return false;
  const int savedErrno = errno;

  // statfs follows a final symbolic link, which may lead off the volume (or nowhere):
  // for a link only the attribute probe speaks.
  bool checkType = true;
  if (!followLast) {
    struct stat st;
    if (lstat(probePath, &st) != 0) {
      errno = savedErrno;
      return false;  // vanished: decide with another entry
    }
    if (st.st_dev != device) {
      errno = savedErrno;
      return false;  // the path is not on that device; nothing to learn from it
    }
    checkType = !S_ISLNK(st.st_mode);
  }
  if (checkType) {
    struct statfs fs;
    if (statfs(probePath, &fs) != 0) {
      errno = savedErrno;
      return false;
    }
    if (static_cast<unsigned long>(fs.f_type) != kFuseSuperMagic) {
      Remember(key, false);
      errno = savedErrno;
      return false;
    }
  }

  unsigned char value[4];
  const ssize_t length = GetAttribute(probePath, kAttribName, value, sizeof(value), followLast);
  const int probeErrno = errno;
  errno = savedErrno;
  if (length == static_cast<ssize_t>(sizeof(value))) {
    Remember(key, true);
    return true;
  }
  // Every entry of an ntfs-3g volume has the attribute; a definite "no such attribute"
  // settles it. Transient failures (EIO of a fresh reparse point, EACCES) do not.
  if (length >= 0 || probeErrno == ENODATA || probeErrno == ENOTSUP || probeErrno == ERANGE) {
    Remember(key, false);
  }
  return false;
}

int KnownNtfs3gVolume(dev_t device, uint64_t mountId) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  const auto found = volumeCache.find(VolumeKey{device, mountId});
  if (found == volumeCache.end()) return -1;
  return found->second ? 1 : 0;
}

bool ReadNtfsAttributes(const char* path, uint32_t* attributes, bool followLast) {
  if (path == nullptr || attributes == nullptr) return false;
  unsigned char value[4];
  if (GetAttribute(path, kAttribName, value, sizeof(value), followLast) != static_cast<ssize_t>(sizeof(value))) {
    return false;
  }
  *attributes = (static_cast<uint32_t>(value[0]) << 24) | (static_cast<uint32_t>(value[1]) << 16) |
                (static_cast<uint32_t>(value[2]) << 8) | static_cast<uint32_t>(value[3]);
  return true;
}

bool HasNtfsDosName(const char* path, bool followLast) {
  if (path == nullptr) return false;
  return GetAttribute(path, kDosName, nullptr, 0, followLast) >= 0;
}
