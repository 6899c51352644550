// Paths beyond PATH_MAX and the open folders they are resolved against: every call the walk
// makes, with a search open and without, and whole walks of deep trees, on real trees.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "posix_test_files.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// A chain of depth folders below root, each name nameLength bytes long; returns the
// deepest folder's path (far beyond PATH_MAX for long chains) and leaves its
// descriptor in *deepest, so the test can look at it without a path.
std::string MakeChain(const std::string& root, int depth, size_t nameLength, int* deepest) {
  // Each level is made and opened relative to its parent's descriptor, so no call here gets a path
  // longer than one name, however deep the chain grows.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = root;
  // A failed open leaves fd at -1, which ends the loop and reaches the caller through *deepest.
  // The caller has to check it before use and owns the descriptor otherwise.
  for (int level = 0; level < depth && fd >= 0; ++level) {
    std::string name = std::to_string(level);
    // Pads short numbers and cuts long ones: with length 1, level 12 is named "1". Repeated names
    // do no harm, as each folder holds just one child.
    name.resize(nameLength, 'n');
    if (mkdirat(fd, name.c_str(), 0755) != 0) ADD_FAILURE() << std::strerror(errno);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += "/" + name;
  }
  *deepest = fd;
  return path;
}

// Every call the walk makes on the entries of a deep folder gives what the test
// reads through its own descriptor, with the search of the folder open or not.
void CheckCallsOnDeepEntries(const std::string& deep, int deepFd) {
  // The expected values come from the descriptor, so they do not depend on the long-path handling
  // under test.
  struct stat file;
  ASSERT_EQ(fstatat(deepFd, "data.bin", &file, AT_SYMLINK_NOFOLLOW), 0);
  const std::string path = deep + "/data.bin";

  EXPECT_EQ(GetFileAttributesW(Wide(path).c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(Wide(deep + "/sub").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_TRUE(PathIsDirectoryW(Wide(deep + "/sub").c_str()));
  EXPECT_FALSE(PathIsDirectoryW(Wide(path).c_str()));

  // The nonzero start shows that the high half is really written. A low half of 0xFFFFFFFF can be
  // a valid size, so callers tell failure by the last error, which therefore has to be
  // ERROR_SUCCESS here.
  DWORD high = 7;
  const DWORD low = GetCompressedFileSizeW(Wide(path).c_str(), &high);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  EXPECT_EQ(Size(high, low), static_cast<uint64_t>(file.st_blocks) * 512u);

  HANDLE handle = OpenForAttributes(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  BY_HANDLE_FILE_INFORMATION information;
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
  EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), 3000u);
  EXPECT_EQ(Size(information.nFileIndexHigh, information.nFileIndexLow), static_cast<uint64_t>(file.st_ino));
  // The names data.bin and second.bin, which SetUp makes hard links of one file.
  EXPECT_EQ(information.nNumberOfLinks, 2u);
  BYTE id[64];
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle, FSCTL_CREATE_OR_GET_OBJECT_ID, nullptr, 0, id, sizeof(id), &returned, nullptr));
  uint64_t inode = 0;
  // Bytes 8 to 15 of the id hold the inode number, most significant byte first.
  for (int i = 8; i < 16; ++i) inode = (inode << 8) | id[i];
  EXPECT_EQ(inode, static_cast<uint64_t>(file.st_ino));
  EXPECT_TRUE(CloseHandle(handle));

  // The link, opened as a reparse point, gives its text.
  handle = OpenForAttributes(deep + "/link", FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<uint8_t> reparse(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  ASSERT_TRUE(DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, reparse.data(),
                              static_cast<DWORD>(reparse.size()), &returned, nullptr))
      << GetLastError();
  // The tag is stored low byte first. Its top byte is 0xA0, so it is widened to unsigned before
  // the shift, which would not fit a signed int.
  EXPECT_EQ(reparse[0] | reparse[1] << 8 | reparse[2] << 16 | static_cast<uint32_t>(reparse[3]) << 24,
            IO_REPARSE_TAG_SYMLINK);
  EXPECT_TRUE(CloseHandle(handle));

  // Streams: the list, and a stream path through all three calls.
  WIN32_FIND_STREAM_DATA stream;
  // The unnamed stream comes first with the file's own size; the extended attribute user.deep set
  // in SetUp follows as the stream "deep" with its 11 bytes.
  HANDLE streams = FindFirstStreamW(Wide(path).c_str(), FindStreamInfoStandard, &stream, 0);
  ASSERT_NE(streams, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(std::wstring(stream.cStreamName), L"::$DATA");
  EXPECT_EQ(stream.StreamSize.QuadPart, 3000);
  ASSERT_TRUE(FindNextStreamW(streams, &stream));
  EXPECT_EQ(std::wstring(stream.cStreamName), L":deep:$DATA");
  EXPECT_EQ(stream.StreamSize.QuadPart, 11);
  EXPECT_FALSE(FindNextStreamW(streams, &stream));
  EXPECT_TRUE(FindClose(streams));
  const std::string streamPath = path + ":deep:$DATA";
  EXPECT_EQ(GetFileAttributesW(Wide(streamPath).c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  high = 0;
  EXPECT_EQ(GetCompressedFileSizeW(Wide(streamPath).c_str(), &high), 11u);
  handle = OpenForAttributes(streamPath);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
  EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), 11u);
  EXPECT_TRUE(CloseHandle(handle));

  // The folder's listing and one entry of it by name.
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(Wide(deep + "/*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
  // Starts at 1 because FindFirstFileW has already delivered an entry.
  int entries = 1;
  while (FindNextFileW(search, &data)) ++entries;
  // Has to be read straight after the loop: FindNextFileW returns false for a failure as well as
  // for the end, and only this code tells them apart.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_EQ(entries, 6);  // ".", "..", data.bin, second.bin, link, sub
  EXPECT_TRUE(FindClose(search));
  search = FindFirstFileW(Wide(path).c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(Size(data.nFileSizeHigh, data.nFileSizeLow), 3000u);
  EXPECT_TRUE(FindClose(search));

  // Missing entries keep their codes.
  EXPECT_EQ(GetFileAttributesW(Wide(deep + "/none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A missing last name gives "file not found", a missing folder on the way to it "path not
  // found".
  EXPECT_EQ(GetFileAttributesW(Wide(deep + "/none/deeper").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(OpenForAttributes(deep + "/none"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

class PosixLongPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // 60 levels of 200 bytes plus a separator add 60 * 201 = 12060 bytes to the root, well over
    // twice a PATH_MAX of 4096.
    deep_ = MakeChain(tree_.path(), 60, 200, &deepFd_);
    ASSERT_GE(deepFd_, 0);
    ASSERT_GT(deep_.size(), 2u * PATH_MAX);
    WriteAt(deepFd_, "data.bin", 3000);
    WriteAt(deepFd_, "second.bin", 5);
    // The link is made as hard.bin and renamed once the 5-byte second.bin is gone, so second.bin
    // ends up as another name of data.bin and no extra entry remains to upset the count of 6.
    ASSERT_EQ(linkat(deepFd_, "data.bin", deepFd_, "hard.bin", 0), 0);
    ASSERT_EQ(unlinkat(deepFd_, "second.bin", 0), 0);
    ASSERT_EQ(renameat(deepFd_, "hard.bin", deepFd_, "second.bin"), 0);
    ASSERT_EQ(symlinkat("data.bin", deepFd_, "link"), 0);
    ASSERT_EQ(mkdirat(deepFd_, "sub", 0755), 0);
    // The attribute call takes a path, and the real one is too long for it; going through the
    // descriptor's entry in /proc keeps it short.
    const std::string xattrPath = "/proc/self/fd/" + std::to_string(deepFd_) + "/data.bin";
    if (lsetxattr(xattrPath.c_str(), "user.deep", "eleven byte", 11, 0) != 0) {
      GTEST_SKIP() << "no user xattrs here: " << std::strerror(errno);
    }
  }
  // GoogleTest calls this even when SetUp failed or skipped, so the descriptor may still be -1.
  void TearDown() override {
    if (deepFd_ >= 0) close(deepFd_);
  }

  TempFolder tree_;
  std::string deep_;
  int deepFd_ = -1;
};

TEST_F(PosixLongPaths, EveryCallWorksBelowAnOpenSearch) {
  // As in the walk: the listing of the deep folder's parent is open.
  const std::string parent = deep_.substr(0, deep_.rfind('/'));
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(Wide(parent + "/*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
  // With both searches open, the deep folder itself is held as well as its parent, and its entries
  // can be resolved as single names.
  HANDLE inner = FindFirstFileW(Wide(deep_ + "/*").c_str(), &data);
  ASSERT_NE(inner, INVALID_HANDLE_VALUE) << GetLastError();
  CheckCallsOnDeepEntries(deep_, deepFd_);
  EXPECT_TRUE(FindClose(inner));
  EXPECT_TRUE(FindClose(search));
}

// No open folder can shorten the path here, so the calls have to cope with its full length by
// themselves.
TEST_F(PosixLongPaths, EveryCallWorksWithNoSearchOpen) {
  CheckCallsOnDeepEntries(deep_, deepFd_);
}

TEST_F(PosixLongPaths, NothingIsLeftOpen) {
  // A new descriptor takes the lowest free number, so one leaked in any round would raise this
  // value. Only the parent's search is open during the calls, a case the two tests above do not
  // have.
  const int before = LowestFreeDescriptor();
  for (int round = 0; round < 3; ++round) {
    const std::string parent = deep_.substr(0, deep_.rfind('/'));
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(Wide(parent + "/*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    CheckCallsOnDeepEntries(deep_, deepFd_);
    EXPECT_TRUE(FindClose(search));
  }
  EXPECT_EQ(LowestFreeDescriptor(), before);
}

// A walk through the layer as the core makes it: one open search per level.
void Walk(const std::string& folder, int* files, int* folders, uint64_t* bytes, std::vector<DWORD>* errors) {
  // The search stays open while the folders below are walked, so as many are open at once as there
  // are levels. Each level has its own data, which the recursion therefore cannot overwrite.
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(Wide(folder + "/*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) {
    errors->push_back(GetLastError());
    return;
  }
  do {
    const std::string name = EncodeUtf8(data.cFileName);
    // Following these two would never end. In a do-while loop, continue goes on to the
    // FindNextFileW condition, so the next entry is still fetched.
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ++*folders;
      WIN32_FIND_STREAM_DATA stream;
      HANDLE streams = FindFirstStreamW(Wide(path).c_str(), FindStreamInfoStandard, &stream, 0);
      // A folder need not have any data stream, so an invalid handle is not counted as an error.
      if (streams != INVALID_HANDLE_VALUE) FindClose(streams);
      Walk(path, files, folders, bytes, errors);
      continue;
    }
    ++*files;
    HANDLE handle = OpenForAttributes(path);
    BY_HANDLE_FILE_INFORMATION information;
    // The error is stored before CloseHandle below, which could change it; the same goes for the
    // check before FindClose at the end.
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) {
      errors->push_back(GetLastError());
    } else {
      *bytes += Size(information.nFileSizeHigh, information.nFileSizeLow);
    }
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  } while (FindNextFileW(search, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) errors->push_back(GetLastError());
  FindClose(search);
}

TEST(PosixLongPathWalk, DeepTreesAreWalkedToTheBottom) {
  struct Case {
    int depth;
    size_t nameLength;
  };
  // The first shape is long, 300 * 201 = 60300 bytes of path below the root. The second is short
  // at 1500 * 2 = 3000 bytes but has 1501 searches open at the bottom, the root's included.
  const Case cases[] = {{300, 200}, {1500, 1}};
  for (const Case& shape : cases) {
    SCOPED_TRACE(shape.depth);
    TempFolder tree;
    int deepest = -1;
    const std::string deep = MakeChain(tree.path(), shape.depth, shape.nameLength, &deepest);
    ASSERT_GE(deepest, 0);
    WriteAt(deepest, "bottom", 17);
    close(deepest);
    int files = 0, folders = 0;
    uint64_t bytes = 0;
    std::vector<DWORD> errors;
    Walk(tree.path(), &files, &folders, &bytes, &errors);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, the first " << errors.front();
    EXPECT_EQ(folders, shape.depth);
    EXPECT_EQ(files, 1);
    // The only file lies in the deepest folder, so its 17 bytes are counted only if the walk got
    // all the way down.
    EXPECT_EQ(bytes, 17u);
  }
}

}  // namespace
