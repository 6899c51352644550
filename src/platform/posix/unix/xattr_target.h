// Where the extended attributes of an entry are read: a path taken as it is
// (the final symlink not followed), or the very object behind an open handle.
//
// An O_PATH descriptor refuses flistxattr/fgetxattr, so a handle is reached
// through its /proc/self/fd/N link with the following calls: the kernel resolves
// that link to the exact inode the handle holds (a symlink opened without
// following included, with no further step), so the answer belongs to the opened
// object even after a rename and for paths longer than PATH_MAX. Without /proc
// the handle's path is used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "folder_anchors.h"
#include "layer_objects.h"

struct XattrTarget {
  std::string path;
  bool follow = false;

  ssize_t List(char* buffer, size_t size) const {
    return follow ? listxattr(path.c_str(), buffer, size) : llistxattr(path.c_str(), buffer, size);
  }
  ssize_t Get(const char* name, void* value, size_t size) const {
    return follow ? getxattr(path.c_str(), name, value, size) : lgetxattr(path.c_str(), name, value, size);
  }
  int Set(const char* name, const void* value, size_t size, int flags) const {
    return follow ? setxattr(path.c_str(), name, value, size, flags)
                  : lsetxattr(path.c_str(), name, value, size, flags);
  }
};

// Reads all that read(buffer, size) gives into bytes (a string or a vector of bytes):
// sized first with read(nullptr, 0), and read again when it grew between the calls
// (ERANGE). Returns 0 or the errno.
template <class Read, class Bytes>
int ReadWhole(const Read& read, Bytes* bytes) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const ssize_t needed = read(nullptr, 0);
    if (needed < 0) return errno;
    // Most entries have nothing: the size query alone answers them.
    if (needed == 0) {
      bytes->clear();
      return 0;
    }
    bytes->assign(static_cast<size_t>(needed) + 1, 0);
    const ssize_t got = read(&(*bytes)[0], bytes->size());
    if (got >= 0) {
      bytes->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

// fstat of the handle's object (O_PATH allows it); a lazy handle is opened for it.
// Returns 0 or the errno.
inline int StatFileObject(FileObject& file, struct stat* st) {
  const int error = file.EnsureDescriptor();
  if (error != 0) return error;
  return fstat(file.fd(), st) == 0 ? 0 : errno;
}

// The attribute target of a handle: its descriptor's /proc link, which can only
// name our own descriptor's object once ProcFdUsable() has seen procfs there; else
// the handle's path (for a lazy handle, resolved against the open folders).
inline XattrTarget XattrTargetFor(const FileObject& file) {
  if (ProcFdUsable()) {
    if (file.fd() >= 0) return XattrTarget{ProcFdPath(file.fd()), true};
    return XattrTarget{file.where().PathForPathCalls(), !file.noFollow()};
  }
  return XattrTarget{file.path(), !file.noFollow()};
}
