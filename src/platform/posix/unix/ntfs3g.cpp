// ntfs-3g shows the NTFS metadata of every entry through system.* extended
// attributes. A volume is recognised once per mount (MountKey) and remembered.
#include "ntfs3g.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "entry_facts.h"
#include "mft_reader.h"
#include "text_codec.h"
#include "utf16.h"
#include "win32_posix.h"

namespace {

// FUSE file systems (ntfs-3g among them, mounted as "fuse" or "fuseblk") all report this magic.
constexpr unsigned long kFuseSuperMagic = 0x65735546UL;
const char kAttribName[] = "system.ntfs_attrib_be";
const char kDosName[] = "system.ntfs_dos_name";
const char kReparseData[] = "system.ntfs_reparse_data";
constexpr uint32_t kReparsePointAttribute = 0x400;
// "IntxLNK\1", the tag in front of the target of a link that ntfs-3g made.
constexpr uint64_t kFileLinkTagSize = 8;

std::mutex cacheMutex;
std::unordered_map<MountKey, bool, MountKeyHash> volumeCache;
// Per volume whether ntfs-3g counts links as POSIX does (its posix_nlink option), as
// its folders' link counts tell.
std::unordered_map<MountKey, bool, MountKeyHash> posixLinksCache;

// The probes below answer through their results; the caller's errno stays as it was.
class ErrnoKept {
 public:
  ErrnoKept() : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;

 private:
  int saved_;
};

// The last volume asked about and its answer: a walk asks about one volume over and
// over, which then costs neither the lock nor the look-up. Settled answers never change.
struct LastVolume {
  MountKey key;
  int answer = -1;
};
thread_local LastVolume lastVolume;

void Remember(const MountKey& key, bool isNtfs3g) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  volumeCache[key] = isNtfs3g;
}

// 1, 0, or -1 when the volume has not been settled yet.
int Known(const MountKey& key) {
  if (lastVolume.answer >= 0 && lastVolume.key == key) return lastVolume.answer;
  std::lock_guard<std::mutex> lock(cacheMutex);
  const auto found = volumeCache.find(key);
  if (found == volumeCache.end()) return -1;
  lastVolume.key = key;
  lastVolume.answer = found->second ? 1 : 0;
  return lastVolume.answer;
}

}  // namespace

bool IsNtfs3gVolume(const MountKey& key, const XattrTarget& probe) {
  const int known = Known(key);
  if (known >= 0) return known == 1;
  const ErrnoKept errnoKept;

  // statfs follows a final symbolic link, which may lead off the volume (or nowhere):
  // for a link only the attribute probe speaks.
  bool checkType = true;
  if (!probe.follow()) {
    struct statx st;
    if (probe.Stat(STATX_TYPE, &st) != 0) return false;  // vanished: decide with another entry
    // The path is not on that device: nothing to learn from it.
    if (makedev(st.stx_dev_major, st.stx_dev_minor) != key.device) return false;
    checkType = !S_ISLNK(st.stx_mode);
  }
  if (checkType) {
    struct statfs fs;
    if (statfs(probe.FullPath().c_str(), &fs) != 0) return false;
    if (static_cast<unsigned long>(fs.f_type) != kFuseSuperMagic) {
      Remember(key, false);
      return false;
    }
  }

  unsigned char value[4];
  const ssize_t length = probe.Get(kAttribName, value, sizeof(value));
  const int probeErrno = errno;
  if (length == static_cast<ssize_t>(sizeof(value))) {
    Remember(key, true);
    return true;
  }
  // Every entry of an ntfs-3g volume has the attribute; a definite "no such attribute"
  // settles it. Transient failures (EIO of a fresh reparse point, EACCES) do not.
  if (length >= 0 || probeErrno == ENODATA || probeErrno == ENOTSUP || probeErrno == ERANGE) {
    Remember(key, false);
  }
  return false;
}

int KnownNtfs3gVolume(const MountKey& volume) { return Known(volume); }

bool ReadNtfsAttributes(const XattrTarget& entry, uint32_t* attributes) {
  if (attributes == nullptr) return false;
  unsigned char value[4];
  if (entry.Get(kAttribName, value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
    return false;
  }
  *attributes = (static_cast<uint32_t>(value[0]) << 24) | (static_cast<uint32_t>(value[1]) << 16) |
                (static_cast<uint32_t>(value[2]) << 8) | static_cast<uint32_t>(value[3]);
  return true;
}

uint32_t ReadNtfsReparseTag(const XattrTarget& entry) {
  const ErrnoKept errnoKept;
  // ntfs-3g hands out the whole value or nothing; the tag is its first four bytes.
  std::vector<unsigned char> data;
  if (ReadWhole([&](void* buffer, size_t size) { return entry.Get(kReparseData, buffer, size); }, &data) != 0 ||
      data.size() < 4) {
    return 0;
  }
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

void NoteNtfs3gFolder(const struct statx& folder) {
  // A folder's own name and its "." make two links for POSIX; ntfs-3g otherwise shows one.
  const MountKey key = MountKeyOf(folder);
  std::lock_guard<std::mutex> lock(cacheMutex);
  posixLinksCache.emplace(key, folder.stx_nlink >= 2);
}

uint64_t Ntfs3gHardLinks(const struct statx& info, const XattrTarget& entry) {
  const uint64_t names = info.stx_nlink;
  if (names <= 1) return names;
  {
    // Counted as POSIX counts them, the names hold no separate short name.
    std::lock_guard<std::mutex> lock(cacheMutex);
    const auto found = posixLinksCache.find(MountKeyOf(info));
    if (found != posixLinksCache.end() && found->second) return names;
  }
  // ntfs-3g answers for the short name only through the long name it belongs to, and
  // only while the file has no other name: then the short name is one of the two names.
  // Otherwise it refuses with EMLINK, also for a name that is long and short at once
  // (namespace Win32 & DOS), which is no separate name.
  const ErrnoKept errnoKept;
  const bool present = entry.Get(kDosName, nullptr, 0) >= 0;
  const int probeErrno = errno;
  if (present) return names - 1;
  // Two names and at least one besides a short name's own: both are hard links.
  if ((probeErrno == EMLINK || probeErrno == ENODATA) && names == 2) return names;
  // A short name may belong to another of the names: only the record tells.
  NtfsFileFacts facts;
  if (ReadNtfsFileFacts(MountKeyOf(info), info.stx_ino, names, &facts) == 0) {
      return facts.hardLinks;
  }
  // Without the record, EMLINK says no more than that a short name may be among them.
  return probeErrno == EMLINK ? names - 1 : names;
}

bool IsDataReparseTag(uint32_t tag) { return tag != 0 && !IsReparseTagNameSurrogate(tag); }

namespace {

// What NTFS holds behind an entry that ntfs-3g shows as a link (ntfs3g.h).
enum class ShownLink { NotKnown, ReparseLink, FileLink, DataReparsePoint };

ShownLink KindOfShownLink(const MountKey& volume, const XattrTarget& entry) {
  uint32_t attributes = 0;
  const ErrnoKept errnoKept;
  if (!IsNtfs3gVolume(volume, entry) || !ReadNtfsAttributes(entry, &attributes)) return ShownLink::NotKnown;
  if ((attributes & kReparsePointAttribute) == 0) return ShownLink::FileLink;
  return IsDataReparseTag(ReadNtfsReparseTag(entry)) ? ShownLink::DataReparsePoint : ShownLink::ReparseLink;
}

}  // namespace

MountKey MountKeyAt(const XattrTarget& entry, dev_t device) {
  struct statx info;
  if (entry.Stat(kStatxMountIdBits, &info) == 0) return MountKeyOf(info);
  MountKey key;
  key.device = device;
  return key;
}

bool IsNtfs3gFileLink(const MountKey& volume, const XattrTarget& entry) {
  return KindOfShownLink(volume, entry) == ShownLink::FileLink;
}

bool IsNtfs3gDataReparsePoint(const MountKey& volume, const XattrTarget& entry) {
  return KindOfShownLink(volume, entry) == ShownLink::DataReparsePoint;
}

bool IsNtfs3gNoLink(const MountKey& volume, const XattrTarget& entry) {
  const ShownLink kind = KindOfShownLink(volume, entry);
  return kind == ShownLink::FileLink || kind == ShownLink::DataReparsePoint;
}

int ReadNtfs3gRecord(const struct statx& info, NtfsFileFacts* facts) {
  const ErrnoKept errnoKept;
  return ReadNtfsFileFacts(MountKeyOf(info), info.stx_ino,
                           info.stx_nlink, facts);
}

uint64_t Ntfs3gFileLinkSize(const XattrTarget& entry, uint64_t shownSize) {
  // The link itself, also when entry is a /proc/self/fd link to it.
  const ErrnoKept errnoKept;
  const int fd = entry.Open(O_PATH);
  if (fd < 0) return shownSize;
  std::string text(shownSize + 4096, '\0');
  const ssize_t got = readlinkat(fd, "", &text[0], text.size());
  close(fd);
  if (got < 0 || static_cast<size_t>(got) >= text.size()) return shownSize;
  text.resize(static_cast<size_t>(got));
  return kFileLinkTagSize + 2 * ToUtf16(DecodeUtf8(text)).size();
}
