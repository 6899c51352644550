// Where the extended attributes of an entry are read: an entry of an open folder
// (asked relative to the folder's descriptor, so no path is looked up again), a path
// taken as it is, or the very object behind an open handle.
//
// An O_PATH descriptor refuses the descriptor calls (flistxattr, and listxattrat with
// AT_EMPTY_PATH), so a handle is reached through its /proc/self/fd/N link with the
// following calls: the kernel resolves that link to the exact inode the handle holds
// (a symlink opened without following included, with no further step), so the answer
// belongs to the opened object even after a rename and for paths longer than PATH_MAX.
// Without /proc the handle's path is used.
//
// Kernels before 6.13 lack the calls relative to a folder (listxattrat, getxattrat);
// there an entry of a folder is reached through the folder's path and its name, or
// through the folder's /proc link when that path is not known or too long.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "folder_anchors.h"
#include "layer_objects.h"

class XattrTarget {
 public:
  XattrTarget() = default;
  // A path as it is; follow: its final symbolic link followed.
  XattrTarget(std::string path, bool follow) : path_(std::move(path)), follow_(follow) {}
  // The entry name of the open folder. name is not copied: it must outlive the target.
  static XattrTarget InFolder(const FolderAnchor* folder, const char* name, bool follow) {
    XattrTarget target;
    target.folder_ = folder;
    target.name_ = name;
    target.follow_ = follow;
    return target;
  }
  // A resolved path, relative to its open folder when it has one (where must outlive
  // the target).
  static XattrTarget At(const ResolvedPath& where, bool follow) {
    return where.anchor() != nullptr ? InFolder(where.anchor(), where.name(), follow)
                                     : XattrTarget(where.fullPath(), follow);
  }

  bool follow() const { return follow_; }
  void set_follow(bool follow) { follow_ = follow; }

  ssize_t List(char* buffer, size_t size) const;
  ssize_t Get(const char* name, void* value, size_t size) const;
  int Set(const char* name, const void* value, size_t size, int flags) const;
  // statx of the entry, following the final link as the attribute calls do. 0 or -1 with errno.
  int Stat(unsigned mask, struct statx* info) const;
  // open() of the entry with these flags (O_NOFOLLOW added unless followed); -1 with errno.
  int Open(int flags) const;
  // A path for the calls that take no folder descriptor (statfs): the path itself,
  // or the folder's path or /proc link and the name.
  std::string FullPath() const;

 private:
  std::string path_;
  bool follow_ = false;
  const FolderAnchor* folder_ = nullptr;  // when set, name_ is relative to it
  const char* name_ = nullptr;
};

// Whether the kernel has been seen to lack the calls relative to a folder; the paths
// are then used, which needs the folder's path (FolderAnchor::path).
bool RelativeXattrCallsMissing();
// listxattr of the entry name of the folder dirfd, relative to it: false when the
// kernel lacks that call, else true with the call's answer (-1 with errno).
bool ListXattrAt(int dirfd, const char* name, bool follow, char* buffer, size_t size, ssize_t* answer);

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
// the handle's entry in its open folder, or its path. A handle whose facts were
// taken when it was opened stands for the object they describe, never for what a
// link that took its place leads to. The handle must outlive it.
inline XattrTarget XattrTargetFor(const FileObject& file) {
  const bool follow = !file.noFollow() && file.Facts() == nullptr;
  if (ProcFdUsable()) {
    if (file.fd() >= 0) return XattrTarget(ProcFdPath(file.fd()), true);
    return XattrTarget::At(file.where(), follow);
  }
  return XattrTarget(file.path(), follow);
}
