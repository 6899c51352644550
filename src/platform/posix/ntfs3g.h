// Recognising ntfs-3g volumes and reading the NTFS metadata they expose.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// True when the volume with this device number is an ntfs-3g mount. Probed once
// per device (system.ntfs_attrib_be readable on the given entry), then cached.
// followLast: the path is a /proc/self/fd/N link to be resolved to its object.
// mountId: statx's stx_mnt_id when known, else 0; it keeps a device number that a
// later mount reuses (anonymous devices of FUSE and tmpfs are) from the old answer.
bool IsNtfs3gVolume(dev_t device, const char* probePath, bool followLast = false, uint64_t mountId = 0);
// What IsNtfs3gVolume has settled for the volume, without probing: 1 ntfs-3g,
// 0 another file system, -1 not known yet.
int KnownNtfs3gVolume(dev_t device, uint64_t mountId);
// The four bytes of system.ntfs_attrib_be as a host-order value; false when absent.
bool ReadNtfsAttributes(const char* path, uint32_t* attributes, bool followLast = false);
// Whether system.ntfs_dos_name is present (a short name that ntfs-3g counts as a link).
bool HasNtfsDosName(const char* path, bool followLast = false);

// The attribute table of the find data, shared by the folder listing,
// GetFileInformationByHandle and GetFileAttributesW so that all three agree.

// What DescribeEntry expects in a statx: the basic facts, the birth time and the
// mount id, the never reused one (STATX_MNT_ID_UNIQUE) where the kernel has it.
// Either mount id bit in stx_mask says that stx_mnt_id is filled.
constexpr unsigned kStatxMountIdUnique = 0x4000U;
constexpr unsigned kStatxMountIdBits = STATX_MNT_ID | kStatxMountIdUnique;
constexpr unsigned kEntryStatxMask = STATX_BASIC_STATS | STATX_BTIME | kStatxMountIdBits;

// How the entry described by a statx can be reached for the rest of its facts.
struct EntryAccess {
  const char* xattrPath = nullptr;   // where its extended attributes are read
  bool xattrFollow = false;          // read them following the last component
  int targetFolderFd = -1;           // fstatat(targetFolderFd, targetName, 0) looks at a
  const char* targetName = nullptr;  // symbolic link's target; null: not looked at
};

struct EntryFacts {
  uint32_t attributes = 0;
  uint64_t size = 0;          // the size the find data shows
  uint64_t creationTime = 0;  // FILETIME values: 100 ns since 1601
  uint64_t accessTime = 0;
  uint64_t writeTime = 0;
};

// info: a statx of the entry without following it (kEntryStatxMask).
// otherMount: the entry lies on another mount than the folder it is seen from.
EntryFacts DescribeEntry(const struct statx& info, bool otherMount, const EntryAccess& access);
