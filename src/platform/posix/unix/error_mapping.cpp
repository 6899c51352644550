// The one table between errno values, Win32 codes and NTSTATUS values.
#include "error_mapping.h"

#include <cerrno>

namespace {

// The errno behind the most recent ERROR_GEN_FAILURE, so its message can name the real cause.
thread_local int unmappedErrno = 0;

struct ErrnoCode {
  int error;
  DWORD code;        // for a file path
  DWORD folderCode;  // for a folder path
  NTSTATUS status;   // the status that Windows turns into code
};

// The only place where errno values meet Win32 codes and NTSTATUS values. For a
// reverse lookup the first row that carries the code wins, so the most telling errno
// comes first.
constexpr ErrnoCode kTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, static_cast<NTSTATUS>(0xC0000034)},  // OBJECT_NAME_NOT_FOUND
    {ENOTDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, static_cast<NTSTATUS>(0xC000003A)},  // OBJECT_PATH_NOT_FOUND
    {EACCES, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, static_cast<NTSTATUS>(0xC0000022)},  // ACCESS_DENIED
    {EPERM, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, static_cast<NTSTATUS>(0xC0000022)},
    {EBADF, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, STATUS_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY, static_cast<NTSTATUS>(0xC000009A)},  // INSUFFICIENT_RESOURCES
    {EROFS, ERROR_WRITE_PROTECT, ERROR_WRITE_PROTECT, static_cast<NTSTATUS>(0xC00000A2)},  // MEDIA_WRITE_PROTECTED
    {EBUSY, ERROR_BUSY, ERROR_BUSY, static_cast<NTSTATUS>(0x80000011)},  // DEVICE_BUSY
    {ENOTSUP, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, static_cast<NTSTATUS>(0xC00000BB)},  // NOT_SUPPORTED
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, static_cast<NTSTATUS>(0xC00000BB)},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, ERROR_FILENAME_EXCED_RANGE, static_cast<NTSTATUS>(0xC0000106)},  // NAME_TOO_LONG
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME, static_cast<NTSTATUS>(0xC0000280)},  // REPARSE_POINT_NOT_RESOLVED
    {EIO, ERROR_IO_DEVICE, ERROR_IO_DEVICE, static_cast<NTSTATUS>(0xC0000185)},  // IO_DEVICE_ERROR
    {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL, static_cast<NTSTATUS>(0xC000007F)},  // DISK_FULL
    {EEXIST, ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS, static_cast<NTSTATUS>(0xC0000035)},  // OBJECT_NAME_COLLISION
    {EINVAL, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, ERROR_DIR_NOT_EMPTY, static_cast<NTSTATUS>(0xC0000101)},  // DIRECTORY_NOT_EMPTY
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES, static_cast<NTSTATUS>(0xC000011F)},  // TOO_MANY_OPENED_FILES
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES, static_cast<NTSTATUS>(0xC000011F)},
    {ERANGE, ERROR_MORE_DATA, ERROR_MORE_DATA, STATUS_BUFFER_OVERFLOW},
    {E2BIG, ERROR_MORE_DATA, ERROR_MORE_DATA, STATUS_BUFFER_OVERFLOW},
};

// An errno without a row.
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

}  // namespace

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

NTSTATUS StatusFromErrno(int error) {
  if (error == 0) return STATUS_SUCCESS;
  for (const ErrnoCode& row : kTable) {
    if (row.error == error) return row.status;
  }
  return kStatusUnsuccessful;
}
