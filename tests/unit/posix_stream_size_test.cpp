#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_size.h"

namespace {

// A stream of exactly the largest size an attribute can tell is that size; only one
// beyond it is unknown. tmpfs holds values up to that size, as no disk file system does.
TEST(PosixStreamSize, AtTheLimitOfWhatAnAttributeTells) {
  char folder[] = "/dev/shm/dirometer-stream-size-XXXXXX";
  if (mkdtemp(folder) == nullptr) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const std::string file = std::string(folder) + "/f";
  FILE* made = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, made);
  fclose(made);
  const std::vector<char> exact(static_cast<size_t>(kXattrSizeLimit), 'e');
  if (setxattr(file.c_str(), "user.exact", exact.data(), exact.size(), 0) != 0) {
    unlink(file.c_str());
    rmdir(folder);
    GTEST_SKIP() << "tmpfs without user attributes of 64 KiB";
  }
  ASSERT_EQ(0, setxattr(file.c_str(), "user.small", "0123456789", 10, 0));

  const XattrTarget target{file, false};
  int64_t size = -1;
  EXPECT_EQ(0, ReadStreamSize(target, "user.exact", &size));
  EXPECT_EQ(kXattrSizeLimit, size);
  EXPECT_EQ(0, ReadStreamSize(target, "user.small", &size));
  EXPECT_EQ(10, size);
  EXPECT_EQ(ENODATA, ReadStreamSize(target, "user.none", &size));

  unlink(file.c_str());
  rmdir(folder);
}

}  // namespace
