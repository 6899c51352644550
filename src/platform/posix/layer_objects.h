// What a HANDLE of the layer points to.
#pragma once

#include <string>

#include "win32_posix.h"

struct LayerObject {
  enum class Kind { File, FolderSearch, StreamSearch };
  explicit LayerObject(Kind k) : kind(k) {}
  virtual ~LayerObject() = default;
  Kind kind;
};

// An entry opened by CreateFileW: O_PATH, no data access.
struct FileObject : LayerObject {
  FileObject() : LayerObject(Kind::File) {}
  ~FileObject() override;
  int fd = -1;
  std::string path;        // the carrying file's path (UTF-8 bytes as on disk)
  bool isStream = false;   // opened through a stream path
  std::string streamXattr; // "user.NAME" of the stream, when isStream
  bool noFollow = false;   // opened with FILE_FLAG_OPEN_REPARSE_POINT
};

// Casts that refuse null, INVALID_HANDLE_VALUE and objects of another kind.
FileObject* AsFileObject(HANDLE handle);
