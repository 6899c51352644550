// The shared entry calls, and what the kernel is known to lack.
#include "entry_calls.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "entry_facts.h"
#include "ntfs3g.h"
#include "read_ahead.h"
#include "xattr_target.h"

namespace {

// The path of an open descriptor for the xattr calls, the object itself (not followed).
XattrTarget DescriptorXattrTarget(int fd, const ResolvedPath& where) {
  if (ProcFdUsable()) return XattrTarget(ProcFdPath(fd), true);
  return XattrTarget::At(where, false);
}

// Whether the kernel lacks openat2: asked once, by a call that fails on every kernel
// that has it (no folder, no name), so that threads racing to a first open do not
// each learn it by a failing open of their own. A function-local static is set up
// once under the compiler's guard; after that it is only read.
bool Openat2Missing() {
  static const bool missing = [] {
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = O_PATH | O_CLOEXEC;
    const int saved = errno;
    const bool lacking = syscall(SYS_openat2, -1, "", &how, sizeof(how)) < 0 && errno == ENOSYS;
    errno = saved;
    return lacking;
  }();
  return missing;
}

}  // namespace

int StatEntry(int folderFd, const char* name, struct statx* info) {
  return statx(folderFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryStatxMask, info) == 0 ? 0 : errno;
}

int StatEntryFollowed(int folderFd, const char* name, struct statx* info) {
  return statx(folderFd, name, AT_NO_AUTOMOUNT, kEntryStatxMask, info) == 0 ? 0 : errno;
}

int StatObject(int fd, struct statx* info) {
  return statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kEntryStatxMask, info) == 0 ? 0 : errno;
}

int ListedMountIdOf(int fd, uint64_t* mountId) {
  struct statx info;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0) return errno;
  *mountId = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
  return 0;
}

int OpenEntry(const ResolvedPath& where, bool noFollow, struct statx* info, bool* described) {
  if (described != nullptr) *described = false;
  int fd = OpenAtMakingRoom(where.dirfd(), where.name(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || (noFollow && info == nullptr)) return fd;
  struct statx self;
  const bool selfKnown = StatObject(fd, &self) == 0;
  bool keep = noFollow || (selfKnown && !S_ISLNK(self.stx_mode));
  if (!keep && selfKnown) keep = IsNtfs3gNoLink(MountKeyOf(self), DescriptorXattrTarget(fd, where));
  if (keep) {
    if (info != nullptr && selfKnown) {
      *info = self;
      *described = true;
    }
    return fd;
  }
  close(fd);
  fd = OpenAtMakingRoom(where.dirfd(), where.name(), O_PATH | O_CLOEXEC);
  if (fd >= 0 && info != nullptr && StatObject(fd, info) == 0) *described = true;
  return fd;
}

int ReadLinkText(int folderFd, const char* name, std::string* text) {
  // One call for every text that the kernel lets a link hold (less than PATH_MAX bytes);
  // a longer one, which a file system may make of its own, in a growing buffer.
  char room[PATH_MAX];
  const ssize_t first = readlinkat(folderFd, name, room, sizeof(room));
  if (first < 0) return errno;
  if (static_cast<size_t>(first) < sizeof(room)) {
    text->assign(room, static_cast<size_t>(first));
    return 0;
  }
  std::vector<char> buffer(2 * sizeof(room));
  for (;;) {
    const ssize_t got = readlinkat(folderFd, name, buffer.data(), buffer.size());
    if (got < 0) return errno;
    if (static_cast<size_t>(got) < buffer.size()) {
      text->assign(buffer.data(), static_cast<size_t>(got));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

long OpenAt2(int folderFd, const char* name, const struct open_how& how) {
  if (Openat2Missing()) {
    errno = ENOSYS;
    return -1;
  }
  return syscall(SYS_openat2, folderFd, name, &how, sizeof(how));
}

int OpenSubFolder(int folderFd, const char* name, bool* sameMount) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  struct open_how how;
  std::memset(&how, 0, sizeof(how));
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = OpenAt2(folderFd, name, how);
  *sameMount = fd >= 0 || errno != ENOSYS;
  if (*sameMount) return static_cast<int>(fd);
  return openat(folderFd, name, flags);
}

long ReadListing(int folderFd, char* buffer, size_t size) {
  for (;;) {
    const long got = syscall(SYS_getdents64, folderFd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool StreamListSize(int folderFd, const char* name, ssize_t* size) {
  return ListXattrAt(folderFd, name, false, nullptr, 0, size) && *size >= 0;
}
