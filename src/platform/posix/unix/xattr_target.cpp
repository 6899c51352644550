// The extended attribute calls of an entry, relative to its open folder where the
// kernel has those calls (Linux 6.13: getxattrat, listxattrat, setxattrat).
#include "xattr_target.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__) || defined(__riscv)
// The same numbers on every architecture that has them in the common table.
constexpr long kSetxattrat = 463;
constexpr long kGetxattrat = 464;
constexpr long kListxattrat = 465;
#else
constexpr long kSetxattrat = -1;
constexpr long kGetxattrat = -1;
constexpr long kListxattrat = -1;
#endif

// The value argument of getxattrat and setxattrat.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Set once the kernel has answered ENOSYS: from then on the paths are used.
std::atomic<bool> relativeCallsMissing{kListxattrat < 0};

// The call's result; false (errno untouched) when the kernel lacks it, which is then remembered.
bool Answered(long result, ssize_t* answer) {
  if (result < 0 && errno == ENOSYS) {
    relativeCallsMissing.store(true, std::memory_order_relaxed);
    return false;
  }
  *answer = static_cast<ssize_t>(result);
  return true;
}

}  // namespace

bool RelativeXattrCallsMissing() { return relativeCallsMissing.load(std::memory_order_relaxed); }

bool ListXattrAt(int dirfd, const char* name, bool follow, char* buffer, size_t size, ssize_t* answer) {
  return !RelativeXattrCallsMissing() &&
         Answered(syscall(kListxattrat, dirfd, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, buffer, size), answer);
}

ssize_t XattrTarget::List(char* buffer, size_t size) const {
  if (folder_ != nullptr) {
    ssize_t answer;
    if (ListXattrAt(folder_->fd(), name_, follow_, buffer, size, &answer)) return answer;
    const std::string path = FullPath();
    return follow_ ? listxattr(path.c_str(), buffer, size) : llistxattr(path.c_str(), buffer, size);
  }
  return follow_ ? listxattr(path_.c_str(), buffer, size) : llistxattr(path_.c_str(), buffer, size);
}

ssize_t XattrTarget::Get(const char* name, void* value, size_t size) const {
  if (folder_ != nullptr) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    ssize_t answer;
    if (!RelativeXattrCallsMissing() &&
        Answered(syscall(kGetxattrat, folder_->fd(), name_, follow_ ? 0 : AT_SYMLINK_NOFOLLOW, name, &args,
                         sizeof(args)),
                 &answer)) {
      return answer;
    }
    const std::string path = FullPath();
    return follow_ ? getxattr(path.c_str(), name, value, size) : lgetxattr(path.c_str(), name, value, size);
  }
  return follow_ ? getxattr(path_.c_str(), name, value, size) : lgetxattr(path_.c_str(), name, value, size);
}

int XattrTarget::Set(const char* name, const void* value, size_t size, int flags) const {
  if (folder_ != nullptr) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), static_cast<uint32_t>(flags)};
    ssize_t answer;
    if (!RelativeXattrCallsMissing() &&
        Answered(syscall(kSetxattrat, folder_->fd(), name_, follow_ ? 0 : AT_SYMLINK_NOFOLLOW, name, &args,
                         sizeof(args)),
                 &answer)) {
      return static_cast<int>(answer);
    }
    const std::string path = FullPath();
    return follow_ ? setxattr(path.c_str(), name, value, size, flags) : lsetxattr(path.c_str(), name, value, size, flags);
  }
  return follow_ ? setxattr(path_.c_str(), name, value, size, flags)
                 : lsetxattr(path_.c_str(), name, value, size, flags);
}

int XattrTarget::Stat(unsigned mask, struct statx* info) const {
  const int dirfd = folder_ != nullptr ? folder_->fd() : AT_FDCWD;
  const char* path = folder_ != nullptr ? name_ : path_.c_str();
  return statx(dirfd, path, follow_ ? 0 : AT_SYMLINK_NOFOLLOW, mask, info);
}

int XattrTarget::Open(int flags) const {
  const int dirfd = folder_ != nullptr ? folder_->fd() : AT_FDCWD;
  const char* path = folder_ != nullptr ? name_ : path_.c_str();
  return openat(dirfd, path, flags | O_CLOEXEC | (follow_ ? 0 : O_NOFOLLOW));
}

std::string XattrTarget::FullPath() const {
  if (folder_ == nullptr) return path_;
  const std::string& folderPath = folder_->path();
  // The folder's path is looked up again by the kernel, component by component,
  // which costs less than its /proc link; only a path too long for one call needs that.
  if (!folderPath.empty() && folderPath.size() + 1 + std::char_traits<char>::length(name_) < PATH_MAX) {
    return PathInFolder(folderPath, name_);
  }
  return ProcFdPath(folder_->fd()) + "/" + name_;
}
