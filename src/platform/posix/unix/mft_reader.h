// The facts of one file that ntfs-3g's interface cannot tell (how many of its names
// are hard links, the size of a named stream beyond what an extended attribute can
// hold), read from its MFT record on the volume that ntfs-3g has mounted.
//
// On ntfs-3g a file's inode number is its MFT record number. The volume is the image
// or block device that the mount's daemon holds open, reached through the daemon's
// own descriptor (the source named in /proc/self/mountinfo is only a name, which
// anyone who may write where it lies can point elsewhere); it is opened read-only,
// once per mount, and only the records asked for (plus the MFT's own first record)
// are read. Reading it needs the right to look into the daemon's descriptors and to
// read the volume: an unprivileged user usually has neither, and then nothing is
// learnt here.
//
// ntfs-3g has the volume mounted for writing meanwhile. Our reads go through the
// same page cache as its writes, so what it has written is what we read, but a
// change that it still holds in memory is not seen. The record's number and its
// count of names are therefore checked against what ntfs-3g reports for the file
// (the caller checks its own facts, a stream's presence, likewise); a record that
// does not match, or holds what no sound volume holds (more than one short name, a
// stream larger than the volume), counts as unknown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mft_record.h"
#include "mount_key.h"

struct NtfsFileFacts {
  uint32_t linkCount = 0;  // names, a separate DOS name included (what ntfs-3g reports)
  uint32_t hardLinks = 0;  // $FILE_NAME attributes that are not DOS-only names
  struct Stream {
    std::u16string name;
    uint64_t size = 0;
    bool resident = true;
    uint16_t flags = 0;       // kNtfsAttributeCompressed, kNtfsAttributeSparse (mft_record.h)
    uint64_t allocated = 0;   // bytes of clusters it holds
    uint64_t compressed = 0;  // of those, what a compressed or sparse stream uses
    // The bytes it takes on the volume: none inside the record, what a compressed or
    // sparse stream uses, else its clusters.
    uint64_t OnDisk() const;
  };
  std::vector<Stream> streams;  // the named data streams
  bool hasData = false;         // the unnamed data stream, which folders lack
  Stream data;
};

// The facts of MFT record `record` of the ntfs-3g volume of this mount (MountKeyOf an
// entry's statx: its mount id tells a later mount of the same device apart). `links`: the file's link count as ntfs-3g reports it, which the record
// must agree with; 0 for a folder, whose count ntfs-3g always reports as 1 and is not
// checked. 0, or the errno why nothing is known (EACCES: the volume cannot
// be read; ESTALE: the record does not match; EIO, EINVAL: not readable as NTFS).
int ReadNtfsFileFacts(const MountKey& volume, uint64_t record, uint64_t links, NtfsFileFacts* facts);

// The image or block device of the ntfs-3g mount `device`, opened read-only through the
// mount's own daemon as above (the caller closes it); -1 with errno set when it cannot
// be had. daemonArguments, unless null: the daemon's command line, its arguments
// NUL-separated (empty when it cannot be read). programs, unless null: the file names
// of the only programs whose processes' descriptors are looked at, so that not every
// process's are; a daemon run from another file is not found.
int OpenMountSource(dev_t device, std::string* daemonArguments, const std::vector<std::string>* programs = nullptr);
