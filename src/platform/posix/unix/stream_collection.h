// The stream list of an entry, shared by FindFirstStreamW and NtQueryInformationFile.
#pragma once

#include <sys/stat.h>

#include <vector>

#include "ntfs_volume_model.h"
#include "stream_records.h"
#include "xattr_target.h"

// The streams of the entry that `st` describes, its attributes read through `target`:
// a file's unnamed stream first, then one entry per user.* attribute, in the order
// the file system lists them. A symbolic link has only "::$DATA" of size 0, another
// special file only "::$DATA". Returns 0 or the errno that stopped the listing.
// knownListSize: the answer of the size query of its names, when made already.
int CollectStreams(const XattrTarget& target, const struct stat& st, std::vector<StreamEntry>* streams,
                   const ssize_t* knownListSize = nullptr);

// The same list from a record of a volume's model (ntfs_records.h), named as ntfs-3g names
// the streams' attributes; a folder has no unnamed stream.
void CollectModelStreams(const NtfsVolumeModel& model, uint64_t reference, const NtfsVolumeModel::Entry& entry,
                         std::vector<StreamEntry>* streams);
