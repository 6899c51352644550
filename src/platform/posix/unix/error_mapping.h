// The one table between errno values, Win32 error codes and NTSTATUS values.
#pragma once

#include "win32_posix.h"

// Win32 code for an errno value; isFolderPath selects ERROR_PATH_NOT_FOUND for ENOENT.
DWORD ErrorCodeFromErrno(int error, bool isFolderPath = false);
// The errno behind a Win32 code, or 0 when the code has none.
int ErrnoFromErrorCode(DWORD code);
// The NTSTATUS for an errno value (STATUS_UNSUCCESSFUL for one without a row).
NTSTATUS StatusFromErrno(int error);
