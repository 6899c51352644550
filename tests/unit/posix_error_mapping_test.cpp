// The one errno table: each errno gives the Win32 code and the NTSTATUS that Windows
// would turn into that code, and the reverse lookup finds the most telling errno.
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "error_mapping.h"
#include "win32_posix.h"

namespace {

// Checks the translation between errno values, Win32 codes and NTSTATUS values against tables of
// expected rows. The second argument of ErrorCodeFromErrno changes the answer for ENOENT: 2
// without it, 3 when it is true. Several errnos share a code, so the way back through
// ErrnoFromErrorCode has to settle on one of them, and for code 31 it depends on a translation
// made before.
TEST(PosixErrorMapping, EachErrnoGivesItsCodeAndStatus) {
  struct Case {
    int error;
    DWORD code;
    // The code expected with the second argument true. In these rows it differs from code for
    // ENOENT alone.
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
    // NTSTATUS is a signed type; the cast lets a value such as 0xC0000034 compare as the unsigned
    // number in the table.
    EXPECT_EQ(static_cast<uint32_t>(StatusFromErrno(c.error)), c.status) << c.error;
  }
  EXPECT_EQ(StatusFromErrno(0), STATUS_SUCCESS);
  EXPECT_EQ(ErrnoFromErrorCode(ERROR_ACCESS_DENIED), EACCES);
  EXPECT_EQ(ErrnoFromErrorCode(ERROR_PATH_NOT_FOUND), ENOENT);
}

TEST(PosixErrors, TableMapsErrnoValues) {
  struct Row {
    int error;
    bool folder;
    DWORD code;
  };
  // On Linux ENOTSUP and EOPNOTSUPP are one number, so their two rows ask the same thing there.
  // ENODATA and EXDEV share 31, and errno 0 stays 0.
  const std::vector<Row> rows = {
      {ENOENT, false, 2},     {ENOENT, true, 3},   {ENOTDIR, false, 3},      {EACCES, false, 5},
      {EPERM, false, 5},      {EBADF, false, 6},   {ENOMEM, false, 8},       {EROFS, false, 19},
      {EBUSY, false, 170},    {ENOTSUP, false, 50}, {EOPNOTSUPP, false, 50}, {ENAMETOOLONG, true, 206},
      {ELOOP, false, 1921},   {EIO, false, 1117},  {ENOSPC, false, 112},     {EEXIST, false, 183},
      {EINVAL, false, 87},    {ENOTEMPTY, false, 145}, {EMFILE, false, 4},   {ENFILE, false, 4},
      {E2BIG, false, 234},    {ERANGE, false, 234}, {ENODATA, false, 31},    {EXDEV, false, 31},
      {0, false, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(ErrorCodeFromErrno(row.error, row.folder), row.code) << row.error;
}

TEST(PosixErrors, ReverseLookupGivesTheTellingErrno) {
  EXPECT_EQ(ErrnoFromErrorCode(2), ENOENT);
  // ENOTDIR gives 3 as well, but the way back answers ENOENT. In the same way 5 comes from both
  // EACCES and EPERM and goes back to EACCES.
  EXPECT_EQ(ErrnoFromErrorCode(3), ENOENT);
  EXPECT_EQ(ErrnoFromErrorCode(5), EACCES);
  EXPECT_EQ(ErrnoFromErrorCode(206), ENAMETOOLONG);
  // These three codes have no errno to go back to, which is told by 0.
  EXPECT_EQ(ErrnoFromErrorCode(4390), 0);
  EXPECT_EQ(ErrnoFromErrorCode(18), 0);
  EXPECT_EQ(ErrnoFromErrorCode(38), 0);
  // An unknown errno is remembered behind ERROR_GEN_FAILURE.
  EXPECT_EQ(ErrorCodeFromErrno(EXDEV), 31u);
  // Needs the line before it: 31 belongs to more than one errno, so the answer comes from the
  // translation just made.
  EXPECT_EQ(ErrnoFromErrorCode(31), EXDEV);
}

}  // namespace
