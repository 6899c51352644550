// Paths resolved against the folders that open searches hold.
//
// A deep tree has paths far beyond PATH_MAX, which no path call accepts. The walk
// only ever asks about entries below a folder it is listing, so every open folder
// search registers its folder path and descriptor here; a path below one of them is
// then handed to the *at() calls as that descriptor and the short rest of the path.
// This is also cheaper for short paths (the kernel walks one component instead of
// all), and the entry is looked up in the very folder whose listing named it.
// A long path below no open search is reached by opening it in pieces shorter than
// PATH_MAX, each piece resolved as the whole path would be.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "mount_key.h"
#include "win32_posix.h"

// An open folder descriptor, closed when its last holder lets go of it.
//
// A folder whose listing needs no descriptor (one answered from its volume's records)
// gets a pending anchor: its descriptor is opened when a call first asks for it, as the
// walk opens a sub-folder (relative to the folder's base, itself opened in turn if need
// be; no link followed, no mount crossed), and taken only when it is the object
// expected. Only the walk's thread holds a pending anchor (read_ahead.h).
class FolderAnchor {
 public:
  explicit FolderAnchor(int fd) : fd_(fd) {}
  // name in base's folder, expected to be the folder with this inode on this mount.
  static std::shared_ptr<FolderAnchor> Pending(const std::shared_ptr<FolderAnchor>& base, const std::string& name,
                                               uint64_t inode, const MountKey& mount);
  ~FolderAnchor();
  FolderAnchor(const FolderAnchor&) = delete;
  FolderAnchor& operator=(const FolderAnchor&) = delete;
  // The descriptor; a pending one is opened now: -1 with errno set when that fails.
  int fd() const { return fd_ >= 0 || base_ == nullptr ? fd_ : OpenPending(); }
  // 0 once the descriptor is open (a pending one is opened now), else the errno.
  int OpenError() const;
  // Whether the descriptor is still pending.
  bool pending() const { return fd_ < 0 && base_ != nullptr; }
  // Still pending by its name in the folder that holds it: that folder's anchor; else null.
  std::shared_ptr<FolderAnchor> PendingParent() const {
    return pending() && name_ != ".." ? base_ : std::shared_ptr<FolderAnchor>();
  }

  // The volume of the folder, when its search has noted it (NoteVolume).
  void NoteVolume(const MountKey& volume) {
    volume_ = volume;
    volumeKnown_ = true;
  }
  bool volumeKnown() const { return volumeKnown_; }
  // The folder's absolute path (UTF-8) while it is registered under it; else empty.
  const std::string& path() const { return path_; }
  void NotePath(const std::string& path) { path_ = path; }
  const MountKey& volume() const { return volume_; }

 private:
  int OpenPending() const;

  // Set once, by the walk's thread, when a pending anchor is opened.
  mutable int fd_;
  mutable std::shared_ptr<FolderAnchor> base_;
  std::string name_;
  uint64_t inode_ = 0;
  MountKey mount_;
  std::string path_;
  bool volumeKnown_ = false;
  MountKey volume_;
};

// Makes folderPath (UTF-8 bytes, absolute) resolvable through the anchor until
// Unregister is called with the same pair. Relative paths are not registered: they
// would follow the current directory, which may change.
void RegisterFolderAnchor(const std::string& folderPath, const std::shared_ptr<FolderAnchor>& anchor);
void UnregisterFolderAnchor(const std::string& folderPath, const FolderAnchor* anchor);

// Whether /proc/self/fd/N names reach the objects behind our descriptors (procfs
// mounted on /proc); checked once per process.
bool ProcFdUsable();
// "/proc/self/fd/N": the object behind descriptor fd, for the calls that take a path.
std::string ProcFdPath(int fd);
// The path of the entry name in the folder at folderPath ("/" and "/a" alike).
std::string PathInFolder(const std::string& folderPath, const char* name);

// Whether the folder that would hold the entry at path (UTF-8) exists.
bool FolderOfEntryExists(const std::string& path);

// A path as a folder descriptor and a name relative to it, for the *at() calls.
class ResolvedPath {
 public:
  ResolvedPath() = default;
  // exactFolder: the path may be a registered folder itself, then reached as ".";
  // only right for calls that follow the last component.
  explicit ResolvedPath(const std::string& path, bool exactFolder = false);
  // The entry name of an open folder, which needs no look-up (fullPath() is then empty).
  void AssignInFolder(const std::shared_ptr<FolderAnchor>& folder, const std::string& name) {
    path_.clear();
    anchor_ = folder;
    name_.assign(name);
    error_ = 0;
  }
  // Lets go of the folder, keeping the room that the strings hold.
  void Clear() {
    path_.clear();
    anchor_.reset();
    name_.clear();
    error_ = 0;
  }

  // 0, or the errno of a piece of a long path that could not be opened, or of the
  // folder's pending descriptor (opened now).
  int error() const { return error_ != 0 || anchor_ == nullptr ? error_ : anchor_->OpenError(); }
  // AT_FDCWD when no folder holds the path.
  int dirfd() const;
  const char* name() const { return name_.c_str(); }
  const std::string& fullPath() const { return path_; }
  // The open folder the path is resolved against, or null.
  const FolderAnchor* anchor() const { return anchor_.get(); }
  // Resolved against an open folder (or an absolute path): the same object is found
  // later whatever the current directory has become.
  bool stable() const { return anchor_ != nullptr || (!path_.empty() && path_[0] == '/'); }
  // The same path with suffix appended to the name (e.g. "/.." for the parent).
  ResolvedPath WithSuffix(const std::string& suffix) const;

 private:
  std::string path_;
  std::shared_ptr<FolderAnchor> anchor_;
  std::string name_;
  int error_ = 0;
};
