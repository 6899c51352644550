// The objects behind the layer's handles.
#include "layer_objects.h"

#include <unistd.h>

FileObject::~FileObject() {
  if (fd >= 0) close(fd);
}

FileObject* AsFileObject(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  LayerObject* object = static_cast<LayerObject*>(handle);
  if (object->kind != LayerObject::Kind::File) return nullptr;
  return static_cast<FileObject*>(object);
}
