// The thread's last error, and setting it from errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "error_codes.h"
#include "win32_posix.h"

namespace {

TEST(PosixErrors, LastErrorIsPerThreadAndSetFromErrno) {
  SetLastError(5);
  // 99 is a value neither thread sets, so reading 0 proves that a new thread starts with its own
  // cleared error.
  DWORD seenByOther = 99;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(7);
  });
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(GetLastError(), 5u);
  errno = ENAMETOOLONG;
  EXPECT_EQ(SetLastErrorFromErrno(), 206u);
  EXPECT_EQ(GetLastError(), 206u);
  errno = ENOENT;
  // With true, ENOENT is reported as 3, path not found.
  SetLastErrorFromErrno(true);
  EXPECT_EQ(GetLastError(), 3u);
}

}  // namespace
