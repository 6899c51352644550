// Recognising ntfs-3g volumes and reading the NTFS metadata they expose.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "mft_reader.h"
#include "mount_key.h"
#include "xattr_target.h"

// True when the volume is an ntfs-3g mount. Probed once per volume
// (system.ntfs_attrib_be readable on the entry that probe reaches), then cached.
// volume: MountKeyOf the entry (entry_facts.h); its mount id keeps a device number
// that a later mount reuses (anonymous devices of FUSE and tmpfs are) from the old
// answer.
bool IsNtfs3gVolume(const MountKey& volume, const XattrTarget& probe);
// What IsNtfs3gVolume has settled for the volume, without probing: 1 ntfs-3g,
// 0 another file system, -1 not known yet.
int KnownNtfs3gVolume(const MountKey& volume);
// The volume of the entry that entry reaches, where only a stat of it is at hand
// (device: its st_dev, which stands alone when the entry cannot be asked for its mount).
MountKey MountKeyAt(const XattrTarget& entry, dev_t device);
// The four bytes of system.ntfs_attrib_be as a host-order value; false when absent.
bool ReadNtfsAttributes(const XattrTarget& entry, uint32_t* attributes);
// The tag of the entry's reparse point (system.ntfs_reparse_data); 0 when it has none
// or it cannot be read.
uint32_t ReadNtfsReparseTag(const XattrTarget& entry);
// Whether a reparse point of this tag keeps the entry's data in the entry: a tag that is
// known (not 0) and no name surrogate.
bool IsDataReparseTag(uint32_t tag);
// Notes how ntfs-3g counts the links of the volume of this folder (a statx of it): the
// walk describes a folder of a volume before any of its files.
void NoteNtfs3gFolder(const struct statx& folder);
// The number of hard links of a file on ntfs-3g as Windows counts them: its names
// without a separate DOS short name, which ntfs-3g counts as a link of its own.
// info: a statx of the file; entry reaches its extended attributes.
uint64_t Ntfs3gHardLinks(const struct statx& info, const XattrTarget& entry);

// ntfs-3g shows three kinds of entries as symbolic links: NTFS reparse points that are
// name surrogates (symbolic links and junctions, FILE_ATTRIBUTE_REPARSE_POINT among their
// attributes); the links that it makes itself, which NTFS holds as ordinary SYSTEM files
// whose data is "IntxLNK\1" and the target in UTF-16; and the reparse points of filters
// that keep the entry's data in the entry (cloud files, deduplication, compact files),
// which it cannot resolve: their text names the tag ("unsupported reparse tag 0x..."),
// their size is that text's, their named streams are not listed, and such a folder cannot
// be listed. The layer takes the second and third kinds for what the volume holds, files
// and folders: never followed, their data and streams as NTFS keeps them.
// True when the entry that entry reaches is of the second kind; volume is the entry's
// (MountKeyOf its statx, or MountKeyAt).
bool IsNtfs3gFileLink(const MountKey& volume, const XattrTarget& entry);
// True when it is of the third kind (IsDataReparseTag).
bool IsNtfs3gDataReparsePoint(const MountKey& volume, const XattrTarget& entry);
// Of the second or third kind: an entry that is opened itself, never followed.
bool IsNtfs3gNoLink(const MountKey& volume, const XattrTarget& entry);
// The facts of an entry's MFT record, for what ntfs-3g does not tell (the streams of a data
// reparse point, data kept inside the record). info: a statx of the entry, not followed.
// 0 or the errno why they are not known (EACCES: the volume cannot be read).
int ReadNtfs3gRecord(const struct statx& info, NtfsFileFacts* facts);
// The bytes of such a file's data on the volume; shownSize when its text cannot be read.
uint64_t Ntfs3gFileLinkSize(const XattrTarget& entry, uint64_t shownSize);
