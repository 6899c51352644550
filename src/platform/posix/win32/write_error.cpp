// The code behind a failed write of the C runtime (standard output on a full disk, a pipe
// whose reader left): stdio leaves the reason in errno.
#include <cerrno>

#include "error_mapping.h"
#include "win32_posix.h"

DWORD LastRuntimeWriteError(void) { return ErrorCodeFromErrno(errno); }
