// The objects behind the layer's handles.
#include "layer_objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "entry_facts.h"
#include "read_ahead.h"

// Lets a file handle live on the facts kept at its opening and opens the object only on demand.
// Open or OpenInFolder sets the place, KeepFacts stores what is known of the entry, and
// EnsureDescriptor later opens that place and checks it against those facts. Recycle readies the
// object for another round.
FileObject::FileObject() : LayerObject(kKind) {}

FileObject::~FileObject() {
  if (fd_ >= 0) close(fd_);
}

void FileObject::Open(const std::string& path, const ResolvedPath& where, bool noFollow) {
  path_ = path;
  where_ = where;
  noFollow_ = noFollow;
}

void FileObject::OpenInFolder(const std::shared_ptr<FolderAnchor>& folder, const std::string& name, bool noFollow) {
  path_.clear();
  where_.AssignInFolder(folder, name);
  noFollow_ = noFollow;
}

void FileObject::KeepFacts(const struct statx& info, const EntryFacts& described) {
  KeepFacts(info);
  if (description_ == nullptr) description_.reset(new EntryFacts);
  *description_ = described;
  // Set last, since the KeepFacts call above clears it.
  described_ = true;
}

bool FileObject::TakeFreshDescription(struct statx* info, EntryFacts* described) {
  if (facts_ != FactsState::Fresh || !described_) return false;
  *described = *description_;
  // Marks the facts as handed out, so a second call fails at the check above.
  return TakeFreshFacts(info);
}

void FileObject::Recycle() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
  where_.Clear();
  streamXattr_.clear();
  // info_ and *description_ keep their old contents; these flags alone stop them being read.
  facts_ = FactsState::None;
  described_ = false;
  linkTextKept_ = false;
  records_ = nullptr;
}

std::string FileObject::path() const {
  if (!path_.empty() || where_.anchor() == nullptr) return path_;
  return PathInFolder(where_.anchor()->path(), where_.name());
}

int FileObject::EnsureDescriptor() {
  if (fd_ >= 0) return 0;
  if (where_.error() != 0) return where_.error();
  const int fd = OpenAtMakingRoom(where_.dirfd(), where_.name(), O_PATH | O_CLOEXEC | (noFollow_ ? O_NOFOLLOW : 0));
  if (fd < 0) return errno;
  if (facts_ != FactsState::None) {
    struct statx now;
    // Asks the descriptor, not the name, so a rename in between cannot mix two objects.
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | kStatxMountIdBits, &now) != 0) {
      // Saved first, as close may change errno.
      const int error = errno;
      close(fd);
      return error;
    }
    if (!SameObject(ObjectKeyOf(now), ObjectKeyOf(info_))) {
      close(fd);
      return ENOENT;
    }
  }
  fd_ = fd;
  return 0;
}
