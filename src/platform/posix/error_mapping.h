// The one table between errno values and Win32 error codes.
#pragma once

#include "win32_posix.h"

// Win32 code for an errno value; isFolderPath selects ERROR_PATH_NOT_FOUND for ENOENT.
DWORD ErrorCodeFromErrno(int error, bool isFolderPath = false);
// The errno behind a Win32 code, or 0 when the code has none.
int ErrnoFromErrorCode(DWORD code);
// SetLastError(ErrorCodeFromErrno(errno)); returns the code.
DWORD SetLastErrorFromErrno(bool isFolderPath = false);
