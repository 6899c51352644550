// What a HANDLE of the layer points to.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "entry_facts.h"
#include "folder_anchors.h"
#include "win32_posix.h"

struct LayerObject {
  enum class Kind { File, FolderSearch, StreamSearch };
  explicit LayerObject(Kind k) : kind(k) {}
  virtual ~LayerObject() = default;
  // What closing its handle does with it (an object kept for reuse, see below).
  virtual void Close() { delete this; }
  Kind kind;
};

// The object behind a handle when it is of the kind asked for (Object::kKind); null for
// null, INVALID_HANDLE_VALUE and objects of another kind.
template <class Object>
Object* AsLayerObject(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  LayerObject* object = static_cast<LayerObject*>(handle);
  return object->kind == Object::kKind ? static_cast<Object*>(object) : nullptr;
}

// A walk opens and closes one handle of a kind at a time: a closed object is kept for
// the next open (Object::Recycle lets go of what it holds but keeps its strings' room),
// so that a walk allocates nothing per entry for them.
template <class Object>
Object*& SpareObject() {
  static thread_local Object* spare = nullptr;
  return spare;
}

// A fresh object, or the spare one; either is then set up by its caller.
template <class Object>
Object* NewReusableObject() {
  Object*& spare = SpareObject<Object>();
  Object* object = spare != nullptr ? spare : new Object();
  spare = nullptr;
  return object;
}

template <class Object>
void DeleteReusableObject(Object* object) {
  Object*& spare = SpareObject<Object>();
  if (spare != nullptr) {
    delete object;
    return;
  }
  object->Recycle();
  spare = object;
}

// An entry opened by CreateFileW: O_PATH, no data access.
//
// A handle for the attributes of a file (no flags, no stream) on a volume known not
// to be ntfs-3g holds no descriptor: everything asked of it follows from the statx
// that CreateFileW made (identity, size, links, times; the object id is the device
// and inode). Should a request need the object itself, it is opened then and taken
// only when it is still the very object that the statx described.
//
// So does a handle for a symbolic link itself (FILE_FLAG_OPEN_REPARSE_POINT) that a
// listing has just named on such a volume: its statx is the listing's, and its reparse
// data is the link's text, read by its name in its folder when asked (or kept from the
// listing, when a helper read it there). And so does a handle for a stream of a file
// that a listing has just named on such a volume: its statx is the listing's, and the
// stream was found to exist when it was opened.
class NtfsVolumeModel;
struct EntryFacts;

class FileObject : public LayerObject {
 public:
  static constexpr Kind kKind = Kind::File;
  FileObject();
  ~FileObject() override;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  // Sets up a new (or reused) object for a path, or for the entry name of an open folder.
  // path: the carrying file's path (UTF-8 bytes as on disk), where: the same path
  // resolved against the open folders; noFollow: opened with FILE_FLAG_OPEN_REPARSE_POINT.
  void Open(const std::string& path, const ResolvedPath& where, bool noFollow);
  void OpenInFolder(const std::shared_ptr<FolderAnchor>& folder, const std::string& name, bool noFollow);
  // Closes what the object holds, for its reuse.
  void Recycle();

  // The path as given, or the folder's path and the name.
  std::string path() const;
  const ResolvedPath& where() const { return where_; }
  bool noFollow() const { return noFollow_; }

  // The O_PATH descriptor, -1 while the handle has none (see above).
  int fd() const { return fd_; }
  bool lazy() const { return fd_ < 0; }
  // A lazy handle of a symbolic link itself (see above).
  bool lazyLink() const { return fd_ < 0 && noFollow_ && facts_ != FactsState::None && S_ISLNK(info_.stx_mode); }
  void TakeDescriptor(int fd) { fd_ = fd; }
  // Gives a lazy handle its descriptor, refusing an object other than the one its facts
  // describe (ENOENT: the handle's object is no longer at its path). 0 or the errno.
  int EnsureDescriptor();

  // Opened through a stream path: the stream's "user.NAME"; empty for the entry itself.
  bool isStream() const { return !streamXattr_.empty(); }
  const std::string& streamXattr() const { return streamXattr_; }
  void OpenedAsStream(const std::string& xattr) { streamXattr_ = xattr; }

  // The statx made when the handle was opened (kEntryStatxMask), null when none was.
  const struct statx* Facts() const { return facts_ == FactsState::None ? nullptr : &info_; }
  void KeepFacts(const struct statx& info) {
    info_ = info;
    facts_ = FactsState::Fresh;
    described_ = false;
  }
  // The same, with what the listing made of that statx, which the first query then takes
  // instead of describing the entry again.
  void KeepFacts(const struct statx& info, const EntryFacts& described);
  // The link's text as its listing read it, for a lazy link handle; null when not kept.
  void KeepLinkText(const char* text, size_t length) {
    linkText_.assign(text, length);
    linkTextKept_ = true;
  }
  const std::string* KeptLinkText() const { return linkTextKept_ ? &linkText_ : nullptr; }
  // The entry's MFT record in its volume's model (ntfs_records.h), whose facts, as its
  // listing described them (KeepFacts), the first query takes; null when the handle's
  // facts are the mount's.
  void KeepRecord(const NtfsVolumeModel* model, uint64_t reference) {
    records_ = model;
    reference_ = reference;
  }
  const NtfsVolumeModel* records() const { return records_; }
  uint64_t reference() const { return reference_; }
  // The kept statx for the first query that asks; false for later ones, which look
  // again as the object may have changed meanwhile, and when none was kept.
  bool TakeFreshFacts(struct statx* info) {
    if (facts_ != FactsState::Fresh) return false;
    *info = info_;
    facts_ = FactsState::HandedOut;
    return true;
  }
  // TakeFreshFacts where the listing's description of them was kept too, which *described
  // then holds; false, with nothing taken, otherwise.
  bool TakeFreshDescription(struct statx* info, EntryFacts* described);

 private:
  enum class FactsState { None, Fresh, HandedOut };
  const NtfsVolumeModel* records_ = nullptr;
  uint64_t reference_ = 0;
  std::string path_;
  ResolvedPath where_;
  bool noFollow_ = false;
  int fd_ = -1;
  std::string streamXattr_;
  FactsState facts_ = FactsState::None;
  struct statx info_;
  bool described_ = false;
  std::unique_ptr<EntryFacts> description_;  // made once, kept with the object for reuse
  std::string linkText_;
  bool linkTextKept_ = false;
};

inline FileObject* AsFileObject(HANDLE handle) { return AsLayerObject<FileObject>(handle); }

// FileObject's deleter, for unique_ptr: the object goes back for reuse.
struct FileObjectRelease {
  void operator()(FileObject* file) const { DeleteReusableObject(file); }
};
