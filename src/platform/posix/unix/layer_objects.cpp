// The objects behind the layer's handles.
#include "layer_objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FileObject::~FileObject() {
  if (fd_ >= 0) close(fd_);
}

int FileObject::EnsureDescriptor() {
  if (fd_ >= 0) return 0;
  if (where_.error() != 0) return where_.error();
  const int fd = openat(where_.dirfd(), where_.name(), O_PATH | O_CLOEXEC | (noFollow_ ? O_NOFOLLOW : 0));
  if (fd < 0) return errno;
  if (facts_ != FactsState::None) {
    struct statx now;
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO, &now) != 0) {
      const int error = errno;
      close(fd);
      return error;
    }
    if (now.stx_ino != info_.stx_ino || now.stx_dev_major != info_.stx_dev_major ||
        now.stx_dev_minor != info_.stx_dev_minor) {
      close(fd);
      return ENOENT;
    }
  }
  fd_ = fd;
  return 0;
}
