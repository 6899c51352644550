// The one errno table: each errno gives the Win32 code and the NTSTATUS that Windows
// would turn into that code, and the reverse lookup finds the most telling errno.
#include <cerrno>

#include <gtest/gtest.h>

#include "error_mapping.h"
#include "win32_posix.h"

namespace {

TEST(PosixErrorMapping, EachErrnoGivesItsCodeAndStatus) {
  struct Case {
    int error;
    DWORD code;
    DWORD folderCode;
    uint32_t status;
  };
  const Case cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, 0xC0000034},
      {ENOTDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, 0xC000003A},
      {EACCES, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0xC0000022},
      {EROFS, ERROR_WRITE_PROTECT, ERROR_WRITE_PROTECT, 0xC00000A2},  // MEDIA_WRITE_PROTECTED
      {EIO, ERROR_IO_DEVICE, ERROR_IO_DEVICE, 0xC0000185},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, ERROR_FILENAME_EXCED_RANGE, 0xC0000106},
      {ERANGE, ERROR_MORE_DATA, ERROR_MORE_DATA, 0x80000005},
      {EXDEV, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE, 0xC0000001},  // no row: unsuccessful
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCodeFromErrno(c.error), c.code) << c.error;
    EXPECT_EQ(ErrorCodeFromErrno(c.error, true), c.folderCode) << c.error;
    EXPECT_EQ(static_cast<uint32_t>(StatusFromErrno(c.error)), c.status) << c.error;
  }
  EXPECT_EQ(StatusFromErrno(0), STATUS_SUCCESS);
  EXPECT_EQ(ErrnoFromErrorCode(ERROR_ACCESS_DENIED), EACCES);
  EXPECT_EQ(ErrnoFromErrorCode(ERROR_PATH_NOT_FOUND), ENOENT);
}

}  // namespace
