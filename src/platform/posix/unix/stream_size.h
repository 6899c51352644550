// The size of a named stream, a user.* extended attribute of its file.
//
// The size query of an extended attribute answers at most XATTR_SIZE_MAX (65536)
// bytes: ntfs-3g answers so for every larger stream, whose value then cannot be read
// (E2BIG). At that limit the size is learnt from the file's MFT record on ntfs-3g
// (mft_reader.h); failing that, reading the value tells whether the stream is exactly
// that large. A stream known only to be larger is reported as such (EOVERFLOW), never
// counted at the limit in silence.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "mft_reader.h"
#include "xattr_target.h"

// The largest value the extended attribute calls hand over.
constexpr int64_t kXattrSizeLimit = 65536;

// 0 with *size set; EOVERFLOW with *size at kXattrSizeLimit for a stream larger than
// that whose size could not be learnt; else the errno of the size query (ENODATA: no
// such stream).
int ReadStreamSize(const XattrTarget& target, const std::string& xattr, int64_t* size);

// The stream user.NAME (xattr) as the MFT record of its file on an ntfs-3g volume holds
// it: its size, flags and bytes on disk. False where the record cannot be read or holds
// no such stream.
bool ReadStreamRecord(const XattrTarget& target, const std::string& xattr, NtfsFileFacts::Stream* stream);
// The same for a carrier known to lie on an ntfs-3g volume, from a statx of it
// (STATX_TYPE, STATX_INO, STATX_NLINK and the mount id).
bool ReadStreamRecord(const struct statx& carrier, const std::string& xattr, NtfsFileFacts::Stream* stream);
