// The Win32 codes that the calls of this folder set for the errno values that the
// machinery (unix/) returns; the table itself is error_mapping.h.
#pragma once

#include <string>

#include "win32_posix.h"

// SetLastError(ErrorCodeFromErrno(errno)); returns the code.
DWORD SetLastErrorFromErrno(bool isFolderPath = false);

// The code for errno met on path: ENOENT is ERROR_FILE_NOT_FOUND when the folder that
// would hold the entry exists, else ERROR_PATH_NOT_FOUND, as CreateFileW tells them.
DWORD MissingEntryError(int error, const std::string& path);
