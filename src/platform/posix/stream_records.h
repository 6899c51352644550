// The stream list of an entry, shared by FindFirstStreamW and NtQueryInformationFile,
// and the FILE_STREAM_INFORMATION chain written from it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xattr_target.h"

struct StreamEntry {
  std::wstring name;  // "::$DATA" or ":NAME:$DATA"
  int64_t size = 0;
};

// The streams of the entry that `st` describes, its attributes read through `target`:
// a file's unnamed stream first, then one entry per user.* attribute, in the order
// the file system lists them. A symbolic link has only "::$DATA" of size 0, another
// special file only "::$DATA". Returns 0 or the errno that stopped the listing.
int CollectStreams(const XattrTarget& target, const struct stat& st, std::vector<StreamEntry>* streams);

// Writes the records of `streams` into `out` (`capacity` bytes), entries 8-byte
// aligned, all fields little-endian, the last written entry's NextEntryOffset 0.
// Only whole entries are written. Returns the bytes used up to the end of the last
// entry written; *complete tells whether every entry fitted.
size_t WriteStreamRecords(const std::vector<StreamEntry>& streams, uint8_t* out, size_t capacity, bool* complete);
