// The volume calls of the layer (volumes.cpp): GetVolumePathNameW gives the mount point that holds a
// path, GetDiskFreeSpaceW the figures of its volume, on real mounts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "posix_paths_fixture.h"
#include "posix_test_files.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

std::wstring VolumePath(const std::string& path, BOOL* ok = nullptr) {
  std::vector<wchar_t> buffer(MAX_PATH + 1, L'?');
  buffer.back() = 0;
  const BOOL result = GetVolumePathNameW(W(path).c_str(), buffer.data(), MAX_PATH);
  if (ok != nullptr) *ok = result;
  return result ? std::wstring(buffer.data()) : std::wstring();
}

TEST_F(PosixPaths, VolumePathIsTheMountPoint) {
  const std::string mnt = dir_ + "/mnt";
  std::string why;
  if (!MountTmpfs(mnt, &why)) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir((mnt + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((mnt + "/sub/deeper").c_str(), 0755), 0);
  const std::string inner = mnt + "/sub/inner";
  ASSERT_TRUE(MountTmpfs(inner, &why)) << why;
  ASSERT_EQ(mkdir((inner + "/x").c_str(), 0755), 0);
  ASSERT_EQ(symlink((mnt + "/sub").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/plain").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/plain/x").c_str(), 0755), 0);
  // A bind mount shares the device of its source; only the mount id tells it apart.
  const std::string bind = dir_ + "/bind";
  ASSERT_EQ(mkdir(bind.c_str(), 0755), 0);
  ASSERT_EQ(mount((dir_ + "/plain").c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  temp_.NoteMount(bind);
  struct Row {
    std::string in;
    std::string root;
  };
  const std::vector<Row> rows = {
      {mnt, mnt},
      {mnt + "/", mnt},
      {mnt + "/sub/deeper", mnt},
      {mnt + "//sub//deeper//", mnt},
      {mnt + "/sub/missing/more", mnt},  // a tail that does not exist
      {inner, inner},
      {inner + "/x", inner},
      {dir_ + "/link/deeper", dir_ + "/link"},  // the link is kept as written; it leads into the mount
      {bind + "/x", bind},
  };
  for (const Row& row : rows) {
    BOOL ok = FALSE;
    EXPECT_EQ(VolumePath(row.in, &ok), W(row.root)) << row.in;
    EXPECT_TRUE(ok);
  }
  // Outside the mounts: the root of the volume that holds /tmp, which is neither mount.
  const std::wstring outer = VolumePath(dir_ + "/plain");
  EXPECT_EQ(W(dir_ + "/plain").compare(0, outer.size(), outer), 0);
  EXPECT_NE(outer, W(mnt));
  struct stat a, b;
  ASSERT_EQ(stat(EncodeUtf8(outer.c_str()).c_str(), &a), 0);
  ASSERT_EQ(stat((dir_ + "/plain").c_str(), &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
}

TEST(PosixVolumes, VolumePathOfRootAndRelativePathsAndTooSmallBuffers) {
  EXPECT_EQ(VolumePath("/"), L"/");
  BOOL ok = TRUE;
  SetLastError(0);
  EXPECT_EQ(VolumePath("relative/path", &ok), L"");
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  wchar_t buffer[8];
  EXPECT_FALSE(GetVolumePathNameW(nullptr, buffer, 8));
  // /proc is its own mount on every Linux system.
  EXPECT_EQ(VolumePath("/proc/self/status"), L"/proc");
  // "/proc" and its terminator need 6 characters.
  EXPECT_TRUE(GetVolumePathNameW(L"/proc/self", buffer, 6));
  EXPECT_FALSE(GetVolumePathNameW(L"/proc/self", buffer, 5));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(PosixPaths, DiskFreeSpaceMeasuresA1024ByteBlockVolume) {
  if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
  const std::string image = dir_ + "/v.img";
  const std::string mnt = dir_ + "/ext";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  const std::string make = "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -b 1024 '" + image + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.ext4 not available";
  const std::string mountCommand = "mount -o loop '" + image + "' '" + mnt + "' 2>/dev/null";
  if (std::system(mountCommand.c_str()) != 0) GTEST_SKIP() << "loop mount not possible here";
  temp_.NoteMount(mnt);
  ASSERT_EQ(mkdir((mnt + "/folder").c_str(), 0755), 0);

  const std::wstring root = VolumePath(mnt + "/folder");
  EXPECT_EQ(root, W(mnt));
  DWORD sectors = 0, bytes = 0, freeClusters = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceW(root.c_str(), &sectors, &bytes, &freeClusters, &total));
  struct statvfs info;
  ASSERT_EQ(statvfs(mnt.c_str(), &info), 0);
  EXPECT_EQ(sectors * bytes, 1024u);
  EXPECT_EQ(sectors * bytes, info.f_frsize);
  EXPECT_EQ(total, info.f_blocks);
  EXPECT_EQ(freeClusters, info.f_bavail);
  EXPECT_GT(total, 10000u);  // about 16 MiB in 1 KiB clusters

  // The volume that holds the test folder has another cluster size only by chance; its
  // figures still come from its own statvfs.
  ASSERT_TRUE(GetDiskFreeSpaceW(W(dir_).c_str(), &sectors, &bytes, nullptr, nullptr));
  ASSERT_EQ(statvfs(dir_.c_str(), &info), 0);
  EXPECT_EQ(sectors * bytes, info.f_frsize);
}

TEST_F(PosixPaths, DiskFreeSpaceFailsWithTheMappedError) {
  DWORD sectors = 0, bytes = 0, freeClusters = 0, total = 0;
  EXPECT_FALSE(GetDiskFreeSpaceW(W(dir_ + "/missing").c_str(), &sectors, &bytes, &freeClusters, &total));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  const int fd = open((dir_ + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(GetDiskFreeSpaceW(W(dir_ + "/f/x").c_str(), &sectors, &bytes, &freeClusters, &total));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(GetDiskFreeSpaceW(W(dir_ + "/" + std::string(300, 'n')).c_str(), &sectors, &bytes, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

}  // namespace
