// The Win32 codes set for the machinery's errno values.
#include "error_codes.h"

#include <cerrno>

#include "error_mapping.h"
#include "folder_anchors.h"

DWORD SetLastErrorFromErrno(bool isFolderPath) {
  const DWORD code = ErrorCodeFromErrno(errno, isFolderPath);
  SetLastError(code);
  return code;
}

DWORD MissingEntryError(int error, const std::string& path) {
  if (error != ENOENT) return ErrorCodeFromErrno(error);
  return FolderOfEntryExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}
