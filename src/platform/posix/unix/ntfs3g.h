// Recognising ntfs-3g volumes and reading the NTFS metadata they expose.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "xattr_target.h"

// True when the volume with this device number is an ntfs-3g mount. Probed once
// per device (system.ntfs_attrib_be readable on the entry that probe reaches), then
// cached. mountId: MountIdOf the entry (entry_facts.h), 0 when not known; it keeps a
// device number that a later mount reuses (anonymous devices of FUSE and tmpfs are)
// from the old answer.
bool IsNtfs3gVolume(dev_t device, const XattrTarget& probe, uint64_t mountId = 0);
// What IsNtfs3gVolume has settled for the volume, without probing: 1 ntfs-3g,
// 0 another file system, -1 not known yet.
int KnownNtfs3gVolume(dev_t device, uint64_t mountId);
// The four bytes of system.ntfs_attrib_be as a host-order value; false when absent.
bool ReadNtfsAttributes(const XattrTarget& entry, uint32_t* attributes);
// The number of hard links of a file on ntfs-3g as Windows counts them: its names
// without a separate DOS short name, which ntfs-3g counts as a link of its own.
// info: a statx of the file; entry reaches its extended attributes.
uint64_t Ntfs3gHardLinks(const struct statx& info, const XattrTarget& entry);

// ntfs-3g shows two kinds of entries as symbolic links: NTFS reparse points (symbolic
// links and junctions, FILE_ATTRIBUTE_REPARSE_POINT among their attributes) and the
// links that it makes itself, which NTFS holds as ordinary SYSTEM files whose data is
// "IntxLNK\1" and the target in UTF-16. The layer takes the second kind for what the
// volume holds, a file: never followed, with no streams but its own data.
// True when the entry that entry reaches is such a file; device and mountId are
// those of the entry.
bool IsNtfs3gFileLink(dev_t device, const XattrTarget& entry, uint64_t mountId = 0);
// The bytes of such a file's data on the volume; shownSize when its text cannot be read.
uint64_t Ntfs3gFileLinkSize(const XattrTarget& entry, uint64_t shownSize);
