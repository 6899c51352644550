// The objects behind handles (layer_objects.cpp): an attribute handle holds the statx of its open
// and no descriptor, asks again after its first query and stays with the object it opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "posix_test_files.h"
#include "win32_posix.h"

namespace {

TEST(PosixLazyHandles, AnAttributeHandleHoldsNoDescriptorAndStaysWithItsObject) {
  TempFolder tree;
  const int folder = open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  WriteAt(folder, "file", 100);
  WriteAt(folder, "replacement", 7);
  ASSERT_EQ(mkdirat(folder, "dir", 0755), 0);
  struct stat original;
  ASSERT_EQ(fstatat(folder, "file", &original, 0), 0);
  close(folder);

  // Only the first query is answered from the open's statx; later ones look again.
  const int before = LowestFreeDescriptor();
  HANDLE handle = OpenForAttributes(tree / "file");
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(LowestFreeDescriptor(), before);
  ASSERT_EQ(truncate((tree / "file").c_str(), 250), 0);
  BY_HANDLE_FILE_INFORMATION information;
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
  EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), 100u);
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
  EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), 250u);
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_EQ(LowestFreeDescriptor(), before);

  // Replaced under the open handle: the id still names the object that was opened,
  // a reparse query says what it said of that object, and a query that would need
  // the object itself refuses the newcomer.
  handle = OpenForAttributes(tree / "file");
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
  ASSERT_EQ(rename((tree / "replacement").c_str(), (tree / "file").c_str()), 0);
  BYTE id[64];
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle, FSCTL_CREATE_OR_GET_OBJECT_ID, nullptr, 0, id, sizeof(id), &returned, nullptr));
  EXPECT_EQ(returned, 64u);
  uint64_t device = 0, inode = 0;
  for (int i = 0; i < 8; ++i) device = (device << 8) | id[i];
  for (int i = 8; i < 16; ++i) inode = (inode << 8) | id[i];
  EXPECT_EQ(device, static_cast<uint64_t>(original.st_dev));
  EXPECT_EQ(inode, static_cast<uint64_t>(original.st_ino));
  std::vector<uint8_t> reparse(64);
  EXPECT_FALSE(DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, reparse.data(), 64, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
  EXPECT_FALSE(GetFileInformationByHandle(handle, &information));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(CloseHandle(handle));

  // A folder's handle does hold its descriptor (it is asked about its mount).
  handle = OpenForAttributes(tree / "dir", FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(LowestFreeDescriptor(), before + 1);
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
  EXPECT_EQ(information.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_EQ(LowestFreeDescriptor(), before);
}

TEST(PosixLazyHandles, OpenFailuresAreThoseOfTheOpen) {
  TempFolder tree;
  ASSERT_EQ(mkdir((tree / "dir").c_str(), 0755), 0);
  {
    const int folder = open((tree / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    WriteAt(folder, "file", 1);
    close(folder);
  }
  ASSERT_EQ(symlink("nowhere", (tree / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (tree / "loop").c_str()), 0);
  struct Case {
    std::string path;
    DWORD error;
  };
  const Case cases[] = {
      {tree / "missing", ERROR_FILE_NOT_FOUND},
      {tree / "missing/deeper", ERROR_PATH_NOT_FOUND},
      {tree / "dir/file/deeper", ERROR_PATH_NOT_FOUND},
      {tree / "dangling", ERROR_FILE_NOT_FOUND},
      {tree / std::string(300, 'x'), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.path);
    SetLastError(0);
    EXPECT_EQ(OpenForAttributes(expected.path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), expected.error);
  }
  SetLastError(0);
  EXPECT_EQ(OpenForAttributes(tree / "loop"), INVALID_HANDLE_VALUE);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace
