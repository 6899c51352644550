// The facts of one entry from one statx, and the one rule for mount points.
#include "entry_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "link_target_look.h"
#include "ntfs3g.h"

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

uint64_t FileTimeFrom(const struct statx_timestamp& time) {
  if (time.tv_sec < -kEpochDifference) return 0;
  const int64_t seconds = time.tv_sec + kEpochDifference;
  if (seconds >= INT64_MAX / kTicksPerSecond) return static_cast<uint64_t>(INT64_MAX);
  return static_cast<uint64_t>(seconds * kTicksPerSecond + time.tv_nsec / 100);
}

// Whether a symbolic link's target is a folder: the look made already, else one now.
LinkTarget LookAtLinkTarget(const EntryAccess& access) {
  if (access.linkTarget != LinkTarget::NotLookedAt) return access.linkTarget;
  if (access.targetName == nullptr) return LinkTarget::NotLookedAt;
  return LinkTargetAt(access.targetFolderFd, access.targetName);
}

// The size of a data reparse point that ntfs-3g shows as a link: its unnamed stream's,
// from its MFT record; where that cannot be read, the bytes allocated to it (which ntfs-3g
// reports truly), with *error telling why the size is not known.
uint64_t DataReparsePointSize(const struct statx& info, int* error) {
  NtfsFileFacts record;
  *error = ReadNtfs3gRecord(info, &record);
  if (*error == 0) return record.data.size;
  return static_cast<uint64_t>(info.stx_blocks) * 512u;
}

}  // namespace

LinkTarget LinkTargetAt(int dirfd, const char* name) {
  return LinkLeadsToFolder(dirfd, name) ? LinkTarget::Folder : LinkTarget::NoFolder;
}

MountKey MountKeyOf(const struct statx& info) {
  MountKey key;
  key.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  key.idBits = info.stx_mask & kStatxMountIdBits;
  key.id = key.idBits != 0 ? info.stx_mnt_id : 0;
  return key;
}

bool SameMount(const MountKey& a, const MountKey& b) {
  if (a.idBits != 0 && a.idBits == b.idBits) return a.id == b.id;
  return a.device == b.device;
}

struct stat StatOf(const struct statx& info) {
  struct stat st;
  std::memset(&st, 0, sizeof(st));
  st.st_mode = info.stx_mode;
  st.st_size = static_cast<off_t>(info.stx_size);
  st.st_dev = makedev(info.stx_dev_major, info.stx_dev_minor);
  st.st_ino = info.stx_ino;
  return st;
}

ObjectKey ObjectKeyOf(const struct statx& info) {
  ObjectKey key;
  key.inode = info.stx_ino;
  key.mount = MountKeyOf(info);
  return key;
}

bool SameObject(const ObjectKey& a, const ObjectKey& b) {
  return a.inode == b.inode && a.mount.device == b.mount.device && SameMount(a.mount, b.mount);
}

bool IsMountPoint(const struct statx& folder, const MountKey& parent) {
  return S_ISDIR(folder.stx_mode) && !SameMount(MountKeyOf(folder), parent);
}

bool IsMountPointAt(const struct statx& folder, int dirfd, const char* parentPath) {
  if (!S_ISDIR(folder.stx_mode)) return false;
  const bool rootKnown = (folder.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  const bool mountRoot = rootKnown && (folder.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Only a mount's root lies on another mount than its parent.
  if (rootKnown && !mountRoot) return false;
  struct statx parent;
  if (statx(dirfd, parentPath, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMountIdBits, &parent) != 0) {
    return mountRoot;
  }
  return IsMountPoint(folder, MountKeyOf(parent));
}

EntryFacts DescribeEntry(const struct statx& info, bool mountPoint, const EntryAccess& access) {
  EntryFacts facts;
  const bool isFolder = S_ISDIR(info.stx_mode);
  const bool isLink = S_ISLNK(info.stx_mode);
  const uint64_t size = info.stx_size;

  facts.creationTime = FileTimeFrom((info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_ctime);
  facts.accessTime = FileTimeFrom(info.stx_atime);
  facts.writeTime = FileTimeFrom(info.stx_mtime);

  if (isFolder && mountPoint) {
    // A mounted volume, shown as NTFS shows a volume mount point.
    facts.attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    facts.reparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    facts.size = 0;
    return facts;
  }

  uint32_t ntfsAttributes = access.recorded != nullptr ? access.recorded->attributes : 0;
  if (access.xattrs != nullptr && IsNtfs3gVolume(MountKeyOf(info), *access.xattrs) &&
      (access.recorded != nullptr || ReadNtfsAttributes(*access.xattrs, &ntfsAttributes))) {
    // A folder whose attributes were overwritten may lack the folder bit; the walk needs it.
    if (isFolder) {
      ntfsAttributes |= FILE_ATTRIBUTE_DIRECTORY;
      NoteNtfs3gFolder(info);
    }
    if (ntfsAttributes == 0) ntfsAttributes = FILE_ATTRIBUTE_NORMAL;
    facts.attributes = ntfsAttributes;
    const bool reparsePoint = (ntfsAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (reparsePoint) {
      facts.reparseTag = access.recorded != nullptr ? access.recorded->reparseTag : ReadNtfsReparseTag(*access.xattrs);
    }
    // A tag that cannot be read is taken for a link's, which holds no data.
    const bool holdsData = !reparsePoint || IsDataReparseTag(facts.reparseTag);
    if (isFolder || (ntfsAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !holdsData) {
      facts.size = 0;
    } else if (isLink && reparsePoint) {
      facts.size = DataReparsePointSize(info, &facts.unknownSizeError);
    } else if (isLink) {
      facts.size = Ntfs3gFileLinkSize(*access.xattrs, size);  // a link ntfs-3g made
    } else {
      facts.size = size;
    }
    return facts;
  }

  if (isFolder) {
    facts.attributes = FILE_ATTRIBUTE_DIRECTORY;
    facts.size = 0;
  } else if (isLink) {
    facts.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    facts.reparseTag = IO_REPARSE_TAG_SYMLINK;
    if (LookAtLinkTarget(access) == LinkTarget::Folder) facts.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    facts.size = 0;
  } else if (S_ISREG(info.stx_mode) && (info.stx_mask & STATX_BLOCKS) != 0 &&
             info.stx_blocks < size / 512 + (size % 512 != 0 ? 1 : 0)) {
    // Fewer bytes allocated than the size (blocks * 512 < size, without overflow).
    facts.attributes = FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_NORMAL;
    facts.size = size;
  } else {
    facts.attributes = FILE_ATTRIBUTE_NORMAL;
    facts.size = size;
  }
  return facts;
}

uint64_t EntryLinks(const struct statx& info, const EntryAccess& access) {
  const uint64_t links = info.stx_nlink;
  if (links > 1 && access.xattrs != nullptr && IsNtfs3gVolume(MountKeyOf(info), *access.xattrs)) {
    return Ntfs3gHardLinks(info, *access.xattrs);
  }
  return links;
}

void StoreFileTime(uint64_t value, FILETIME* time) {
  time->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}
