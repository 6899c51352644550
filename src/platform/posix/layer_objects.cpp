// The objects behind the layer's handles.
#include "layer_objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FileObject::~FileObject() {
  if (fd >= 0) close(fd);
}

int OpenFileObjectDescriptor(FileObject* file) {
  if (file->fd >= 0) return 0;
  if (file->where.error() != 0) return file->where.error();
  const int fd = openat(file->where.dirfd(), file->where.name(), O_PATH | O_CLOEXEC | (file->noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return errno;
  if (file->haveFacts) {
    struct statx now;
    // Asks the opened descriptor, not the path, so the object compared is the very one that would
    // be kept, even if the path changes meanwhile.
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO, &now) != 0) {
      const int error = errno;
      close(fd);
      return error;
    }
    if (now.stx_ino != file->facts.stx_ino || now.stx_dev_major != file->facts.stx_dev_major ||
        now.stx_dev_minor != file->facts.stx_dev_minor) {
      close(fd);
      return ENOENT;
    }
  }
  // Stored only after the identity check, so a failed call leaves the handle without a descriptor
  // and a later call tries again.
  file->fd = fd;
  file->lazy = false;
  return 0;
}
