// The thread's last error and the one table between errno values and Win32 codes.
#include "error_mapping.h"

#include <cerrno>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;
// The errno behind the most recent ERROR_GEN_FAILURE, so its message can name the real cause.
thread_local int unmappedErrno = 0;

struct ErrnoCode {
  int error;
  DWORD code;        // for a file path
  DWORD folderCode;  // for a folder path
};

// The only place where errno values meet Win32 codes. For a reverse lookup the
// first row that carries the code wins, so the most telling errno comes first.
constexpr ErrnoCode kTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT, ERROR_WRITE_PROTECT},
    {EBUSY, ERROR_BUSY, ERROR_BUSY},
    {ENOTSUP, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME},
    {EIO, ERROR_IO_DEVICE, ERROR_IO_DEVICE},
    {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
    {EEXIST, ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES},
    {ERANGE, ERROR_MORE_DATA, ERROR_MORE_DATA},
    {E2BIG, ERROR_MORE_DATA, ERROR_MORE_DATA},
};

}  // namespace

DWORD GetLastError(void) { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

DWORD ErrorCodeFromErrno(int error, bool isFolderPath) {
  if (error == 0) return ERROR_SUCCESS;
  for (const ErrnoCode& row : kTable) {
    if (row.error == error) return isFolderPath ? row.folderCode : row.code;
  }
  unmappedErrno = error;
  return ERROR_GEN_FAILURE;
}

int ErrnoFromErrorCode(DWORD code) {
  if (code == ERROR_SUCCESS) return 0;
  for (const ErrnoCode& row : kTable) {
    if (row.code == code || row.folderCode == code) return row.error;
  }
  if (code == ERROR_GEN_FAILURE) return unmappedErrno;
  return 0;
}

DWORD SetLastErrorFromErrno(bool isFolderPath) {
  const DWORD code = ErrorCodeFromErrno(errno, isFolderPath);
  SetLastError(code);
  return code;
}
