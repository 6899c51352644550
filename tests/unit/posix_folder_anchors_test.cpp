// Paths resolved against the folders that open searches hold (folder_anchors.cpp): the longest
// open folder before a separator answers, on a real tree whose folders move while listed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "posix_test_files.h"
#include "win32_posix.h"

namespace {

TEST(PosixFolderAnchors, TheLongestOpenFolderBeforeASeparatorIsUsed) {
  TempFolder tree;
  ASSERT_EQ(mkdir((tree / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree / "a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree / "ab").c_str(), 0755), 0);
  const int a = open((tree / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  WriteAt(a, "in-a", 1);
  close(a);
  const int b = open((tree / "a/b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(b, 0);
  WriteAt(b, "in-b", 2);
  close(b);
  const int ab = open((tree / "ab").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(ab, 0);
  WriteAt(ab, "in-ab", 3);
  close(ab);

  WIN32_FIND_DATAW data;
  HANDLE outer = FindFirstFileW(Wide(tree / "a/*").c_str(), &data);
  ASSERT_NE(outer, INVALID_HANDLE_VALUE);
  HANDLE inner = FindFirstFileW(Wide(tree / "a/b/*").c_str(), &data);
  ASSERT_NE(inner, INVALID_HANDLE_VALUE);
  // Moved away while listed: an entry named through its listing is found in the
  // folder being listed, whatever its path has become; only the open inner search
  // can find in-b after b moved, and only the outer one in-a after a moved.
  ASSERT_EQ(rename((tree / "a/b").c_str(), (tree / "a/moved-b").c_str()), 0);
  EXPECT_EQ(GetFileAttributesW(Wide(tree / "a/b/in-b").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL))
      << GetLastError();
  ASSERT_EQ(rename((tree / "a").c_str(), (tree / "moved-a").c_str()), 0);
  EXPECT_EQ(GetFileAttributesW(Wide(tree / "a/in-a").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(Wide(tree / "a/b/in-b").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  // A prefix that does not end at a separator is no folder of the path ("a" is not "ab").
  EXPECT_EQ(GetFileAttributesW(Wide(tree / "ab/in-ab").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  // The folder itself is not taken from its own search for a call that does not
  // follow it: "a" is gone from its path.
  EXPECT_EQ(GetFileAttributesW(Wide(tree / "a").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A doubled separator is not a name below the folder.
  EXPECT_EQ(GetFileAttributesW(Wide(tree / "a//in-a").c_str()), INVALID_FILE_ATTRIBUTES);

  // Without the inner search the outer one answers, and in it b has moved.
  EXPECT_TRUE(FindClose(inner));
  EXPECT_EQ(GetFileAttributesW(Wide(tree / "a/b/in-b").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(Wide(tree / "a/moved-b/in-b").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(FindClose(outer));
  // Closed searches are forgotten: the paths mean what they mean on disk again.
  EXPECT_EQ(GetFileAttributesW(Wide(tree / "a/in-a").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
