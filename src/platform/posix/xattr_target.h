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

// fstat of the handle's descriptor (O_PATH allows it), else a stat of its path.
// Returns 0 or the errno.
inline int StatFileObject(const FileObject& file, struct stat* st) {
  const int result = file.fd >= 0 ? fstat(file.fd, st)
                     : file.noFollow ? lstat(file.path.c_str(), st)
                                     : stat(file.path.c_str(), st);
  return result == 0 ? 0 : errno;
}

// The attribute target of a handle whose object StatFileObject described.
inline XattrTarget XattrTargetFor(const FileObject& file, const struct stat& st) {
  if (file.fd >= 0) {
    XattrTarget viaProc{"/proc/self/fd/" + std::to_string(file.fd), true};
    struct stat seen;
    if (stat(viaProc.path.c_str(), &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) {
      return viaProc;
    }
  }
  return XattrTarget{file.path, !file.noFollow};
}
