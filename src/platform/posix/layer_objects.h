// What a HANDLE of the layer points to.
#pragma once

#include <sys/stat.h>

#include <string>

#include "folder_anchors.h"
#include "win32_posix.h"

struct LayerObject {
  enum class Kind { File, FolderSearch, StreamSearch };
  explicit LayerObject(Kind k) : kind(k) {}
  virtual ~LayerObject() = default;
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

// An entry opened by CreateFileW: O_PATH, no data access.
//
// A handle for the attributes of a file (no flags, no stream) on a volume known not
// to be ntfs-3g holds no descriptor: everything asked of it follows from the statx
// that CreateFileW made (identity, size, links, times; the object id is the device
// and inode). Should a request need the object itself, it is opened then and taken
// only when it is still the very object that the statx described.
struct FileObject : LayerObject {
  static constexpr Kind kKind = Kind::File;
  FileObject() : LayerObject(kKind) {}
  ~FileObject() override;
  int fd = -1;
  std::string path;        // the carrying file's path (UTF-8 bytes as on disk)
  ResolvedPath where;      // the same path, resolved against the open folders
  bool isStream = false;   // opened through a stream path
  std::string streamXattr; // "user.NAME" of the stream, when isStream
  bool noFollow = false;   // opened with FILE_FLAG_OPEN_REPARSE_POINT
  bool lazy = false;       // no descriptor yet (see above)
  bool haveFacts = false;  // facts hold a statx of the object (kEntryStatxMask)
  bool factsFresh = false; // facts not yet handed out by GetFileInformationByHandle
  struct statx facts;
};

inline FileObject* AsFileObject(HANDLE handle) { return AsLayerObject<FileObject>(handle); }

// Gives a lazy handle its descriptor, refusing an object other than the one its facts
// describe (ENOENT: the handle's object is no longer at its path). 0 or the errno.
int OpenFileObjectDescriptor(FileObject* file);
