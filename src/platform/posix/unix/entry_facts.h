// The facts of one entry, made from one statx: its attributes, size and times as the
// find data shows them, its mount, and whether it is a mount point. The folder listing,
// GetFileInformationByHandle, GetFileAttributesW and the reparse query all take them
// from here, so that the views of one entry agree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "mount_key.h"
#include "win32_posix.h"

// Only pointed to here: the objects behind handles (layer_objects.h) hold entry facts, and
// extended attributes are read through those objects.
class XattrTarget;

// What DescribeEntry expects in a statx: the basic facts, the birth time and the
// mount id, the never reused one (STATX_MNT_ID_UNIQUE) where the kernel has it.
// Either mount id bit in stx_mask says that stx_mnt_id is filled, and which kind it is.
constexpr unsigned kStatxMountIdUnique = 0x4000U;
constexpr unsigned kStatxMountIdBits = STATX_MNT_ID | kStatxMountIdUnique;
constexpr unsigned kEntryStatxMask = STATX_BASIC_STATS | STATX_BTIME | kStatxMountIdBits;

// info: a statx made with kStatxMountIdBits among the bits asked for.
MountKey MountKeyOf(const struct statx& info);
// Mount ids of one kind decide; else the device numbers.
bool SameMount(const MountKey& a, const MountKey& b);

// What tells an object from every other: its inode on its mount.
struct ObjectKey {
  uint64_t inode = 0;
  MountKey mount;
};
// info: a statx made with STATX_INO and kStatxMountIdBits among the bits asked for.
ObjectKey ObjectKeyOf(const struct statx& info);
// The one same-object check: the same inode on the same device and mount.
bool SameObject(const ObjectKey& a, const ObjectKey& b);

// The fields of a stat that the statx holds: type, size, device and inode.
struct stat StatOf(const struct statx& info);

// The one rule: a folder is a mount point when it lies on another mount than its
// parent folder. "/" is its own parent and so none, as a drive's root is none.
bool IsMountPoint(const struct statx& folder, const MountKey& parent);
// The same, the parent found at parentPath relative to dirfd (the folder's ".."). A
// folder that the kernel marks as no mount's root needs no look at its parent; a mount
// root whose parent cannot be looked at counts as a mount point.
bool IsMountPointAt(const struct statx& folder, int dirfd, const char* parentPath);

// What a look at a symbolic link's target (link_target_look.h) found.
enum class LinkTarget : uint8_t {
  NotLookedAt,
  Folder,
  NoFolder,  // also when the look failed: a dangling link is no folder
};

struct EntryFacts;

// How the entry described by a statx can be reached for the rest of its facts.
struct EntryAccess {
  const XattrTarget* xattrs = nullptr;  // where its extended attributes are read
  int targetFolderFd = -1;           // LinkTargetAt(targetFolderFd, targetName) looks at a
  const char* targetName = nullptr;  // symbolic link's target; null: not looked at
  // A look at the link's target made already (by a read-ahead helper), which then
  // stands for the fstatat above.
  LinkTarget linkTarget = LinkTarget::NotLookedAt;
  // Its NTFS attributes and reparse tag as its MFT record holds them (ntfs_records.h),
  // where the mount shows that very record: they stand for reading them through the mount.
  const EntryFacts* recorded = nullptr;
};

// The look at the target of the link name in the folder dirfd (LinkLeadsToFolder).
LinkTarget LinkTargetAt(int dirfd, const char* name);

struct EntryFacts {
  uint32_t attributes = 0;
  uint32_t reparseTag = 0;    // of a reparse point (dwReserved0 of its find data); else 0
  uint64_t size = 0;          // the size the find data shows
  // Why the size is not known, 0 when it is: a data reparse point on ntfs-3g whose MFT
  // record cannot be read shows its allocation instead.
  int unknownSizeError = 0;
  uint64_t creationTime = 0;  // FILETIME values: 100 ns since 1601
  uint64_t accessTime = 0;
  uint64_t writeTime = 0;
};

// info: a statx of the entry without following it (kEntryStatxMask).
// mountPoint: the entry is a mount point (IsMountPoint).
EntryFacts DescribeEntry(const struct statx& info, bool mountPoint, const EntryAccess& access);

// The number of hard links as Windows counts them (on ntfs-3g without the DOS short
// names that it counts as links of their own). info: a statx of the entry.
uint64_t EntryLinks(const struct statx& info, const EntryAccess& access);

// A FILETIME value (100 ns since 1601) into its two halves.
void StoreFileTime(uint64_t value, FILETIME* time);
