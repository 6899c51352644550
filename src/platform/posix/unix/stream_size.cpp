#include "stream_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <vector>

#include "entry_facts.h"
#include "mft_reader.h"
#include "ntfs3g.h"
#include "stream_paths.h"
#include "text_codec.h"
#include "utf16.h"

bool ReadStreamRecord(const XattrTarget& target, const std::string& xattr, NtfsFileFacts::Stream* found) {
  struct statx info;
  const unsigned mask = STATX_TYPE | STATX_INO | STATX_NLINK | kStatxMountIdBits;
  if (xattr.compare(0, kUserPrefixLength, kUserPrefix) != 0 || target.Stat(mask, &info) != 0) return false;
  if (!IsNtfs3gVolume(MountKeyOf(info), target)) return false;
  return ReadStreamRecord(info, xattr, found);
}

bool ReadStreamRecord(const struct statx& info, const std::string& xattr, NtfsFileFacts::Stream* found) {
  if (xattr.compare(0, kUserPrefixLength, kUserPrefix) != 0) return false;
  NtfsFileFacts facts;
  const uint64_t links = S_ISDIR(info.stx_mode) ? 0 : info.stx_nlink;
  if (ReadNtfsFileFacts(MountKeyOf(info), info.stx_ino, links, &facts) != 0) return false;
  const std::string name = xattr.substr(kUserPrefixLength);
  for (NtfsFileFacts::Stream& stream : facts.streams) {
    const std::wstring wide = FromUtf16(stream.name.data(), stream.name.size());
    if (EncodeUtf8(wide.data(), wide.size()) != name) continue;
    *found = std::move(stream);
    return true;
  }
  return false;
}

namespace {

// The stream's size from the carrying file's MFT record; false when not learnt. A
// record that lacks the stream or holds it smaller than ntfs-3g showed is older than
// what ntfs-3g shows, and tells nothing.
// anySize: a stream that ntfs-3g does not show at all (of a data reparse point, ntfs3g.h);
// else one that it shows at the size limit, and which must be larger in the record.
bool SizeFromRecord(const XattrTarget& target, const std::string& xattr, bool anySize, int64_t* size) {
  NtfsFileFacts::Stream stream;
  if (!ReadStreamRecord(target, xattr, &stream)) return false;
  if ((!anySize && stream.size < static_cast<uint64_t>(kXattrSizeLimit)) ||
      stream.size > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  *size = static_cast<int64_t>(stream.size);
  return true;
}

// The size of a stream of a data reparse point, which only its MFT record holds: the
// carrier is the entry itself, never what its link text names.
int SizeOfUnlistedStream(const XattrTarget& target, const std::string& xattr, int queryErrno, int64_t* size) {
  // A target that follows reaches such an entry only through a descriptor's /proc link.
  XattrTarget self = target;
  struct statx info;
  const unsigned mask = STATX_TYPE | kStatxMountIdBits;
  if (self.Stat(mask, &info) != 0) {
    if (!self.follow()) return queryErrno;
    self.set_follow(false);
    if (self.Stat(mask, &info) != 0) return queryErrno;
  }
  if (!S_ISLNK(info.stx_mode) || !IsNtfs3gDataReparsePoint(MountKeyOf(info), self)) return queryErrno;
  if (!SizeFromRecord(self, xattr, true, size)) return ENODATA;
  return 0;
}

}  // namespace

int ReadStreamSize(const XattrTarget& target, const std::string& xattr, int64_t* size) {
  const ssize_t answered = target.Get(xattr.c_str(), nullptr, 0);
  if (answered < 0) {
    const int queryErrno = errno;
    if (queryErrno != ENODATA && queryErrno != ENOENT) return queryErrno;
    const int error = SizeOfUnlistedStream(target, xattr, queryErrno, size);
    errno = queryErrno;
    return error;
  }
  *size = static_cast<int64_t>(answered);
  if (answered != kXattrSizeLimit) return 0;  // below the limit, or an answer beyond it

  const int savedErrno = errno;
  if (SizeFromRecord(target, xattr, false, size)) {
    errno = savedErrno;
    return 0;
  }
  *size = kXattrSizeLimit;
  std::vector<char> value(static_cast<size_t>(kXattrSizeLimit));
  const ssize_t got = target.Get(xattr.c_str(), value.data(), value.size());
  const int readErrno = errno;
  errno = savedErrno;
  if (got >= 0) {
    *size = static_cast<int64_t>(got);
    return 0;
  }
  if (readErrno == E2BIG || readErrno == ERANGE) return EOVERFLOW;
  return readErrno;
}
