// Which mounts' listings and entry facts are answered from the volume's own MFT
// records (ntfs_volume_model.h) instead of a round trip through FUSE per entry.
//
// Only where the records are what the mount shows: an ntfs-3g mount whose super block
// is read-only (no one can change the volume under it), mounted without the options
// that make ntfs-3g show other entries or streams than the records hold (hidden files
// or dot files hidden, system files shown, streams not as extended attributes), whose
// volume the walking user may read through the mount's daemon (mft_reader.h). The
// environment variable DIROMETER_NTFS_RECORDS turns it on ("1") or off ("0").
//
// The model of a volume is read once per run, by the walk's thread (read_ahead.h).
#pragma once

#include <memory>

#include <string>
#include <vector>

#include "entry_facts.h"
#include "mft_reader.h"
#include "mount_key.h"
#include "ntfs_volume_model.h"

struct NtfsRecords {
  std::shared_ptr<const NtfsVolumeModel> model;
  // Another file system is mounted somewhere on this mount: its folders are mount
  // points that only the kernel can tell.
  bool mountsInside = false;
};

// The records of the mount's volume, or a null model where the mount is walked
// through FUSE.
NtfsRecords NtfsRecordsOf(const MountKey& mount);

// The whole reparse buffer (tag, length, data) of the record of inode `inode` on a mount
// whose records NtfsRecordsOf has already given for the run: what ntfs-3g shows as the
// entry's reparse data, byte for byte. False, nothing learnt, where the mount has not
// been settled or is walked through FUSE, or the record holds no reparse point or
// cannot be read. Asked by the walk's thread only, as NtfsRecordsOf.
bool SettledRecordReparseData(const MountKey& mount, uint64_t inode, std::vector<uint8_t>* data);

// The find data's facts of a record that Look gave, as ntfs-3g shows them (its
// attributes are $STANDARD_INFORMATION's, the folder bit the record's own).
EntryFacts RecordFacts(const NtfsVolumeModel& model, uint64_t reference, const NtfsVolumeModel::Entry& entry);
// Whether a record is a symbolic link that ntfs-3g made itself: a SYSTEM file whose data,
// inside the record, is ntfs-3g's link tag and a target. NTFS holds it as the file it is,
// and so does the walk (ntfs3g.h), so its record describes it.
bool IsNtfs3gFileLinkRecord(const NtfsVolumeModel::Entry& entry, uint64_t dataSize);

// The stream of a record that a stream path's extended attribute ("user.NAME") names,
// as the record's stream listing names it; "" for its unnamed stream. False where the
// record lists no such stream, or where a look-up by that name through the mount would
// not find it in the record (the mount then answers).
bool RecordStreamNamed(const NtfsVolumeModel& model, uint64_t reference, const std::string& xattr,
                       NtfsFileFacts::Stream* found);
