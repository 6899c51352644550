// CreateFileW, GetFileInformationByHandle, GetFileAttributesW and
// GetCompressedFileSizeW of the POSIX layer on real files, streams and volumes.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "posix_ntfs_volume.h"
#include "posix_test_files.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// Makes real files, folders, links, attributes and mounts with POSIX calls, then asks the
// Win32-style functions about them and compares the answers with stat, with the listing or with
// known sizes. Open, InformationOf and FindDataOf carry most queries and close what they open;
// ListedPath gives a path spelled as the listing spells it. Many tests set the last error to a
// marker first, so that the value read afterwards must come from the call under test. The
// PosixFilesOnNtfs3g tests work on an NTFS volume made inside a temporary folder and are skipped,
// with the reason, where none can be made.
HANDLE Open(const std::string& path, DWORD flags = 0) {
  return CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// GetFileInformationByHandle for a path; false when the open or the query fails.
bool InformationOf(const std::string& path, BY_HANDLE_FILE_INFORMATION* information, DWORD flags = 0) {
  HANDLE handle = Open(path, flags);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const BOOL ok = GetFileInformationByHandle(handle, information);
  // The query's result is already kept, so the handle is closed after a failed query too. A
  // failing close fails the test but does not change what is returned.
  EXPECT_TRUE(CloseHandle(handle));
  return ok != FALSE;
}

// A path without wildcards matches just the entry itself, so the first record is the answer and
// the search can be closed at once.
bool FindDataOf(const std::string& path, WIN32_FIND_DATAW* data) {
  HANDLE search = FindFirstFileW(Wide(path).c_str(), data);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// The wide path of folder/name as the walk builds it: the folder joined with the name
// that the listing gives.
std::wstring ListedPath(const std::string& folder, const std::string& name) {
  WIN32_FIND_DATAW data;
  // The marker text is no path of the test's own, so an entry missing from the listing shows up as
  // a readable mismatch in the caller.
  if (!FindDataOf(folder + "/" + name, &data)) return L"<not listed>";
  return Wide(folder) + L"/" + data.cFileName;
}

TEST(PosixFiles, OpensFilesFoldersAndLinks) {
  TempFolder tree;
  WriteFile(tree / "file", 10);
  ASSERT_EQ(mkdir((tree / "folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("file", (tree / "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tree / "dangling").c_str()), 0);

  BY_HANDLE_FILE_INFORMATION information;
  // A folder can be opened only with backup semantics, as on Windows; the files below are opened
  // without it.
  ASSERT_TRUE(InformationOf(tree / "folder", &information, FILE_FLAG_BACKUP_SEMANTICS));
  EXPECT_EQ(information.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

  // Followed, a link is its target; opened as a reparse point it is the link.
  ASSERT_TRUE(InformationOf(tree / "link", &information));
  EXPECT_EQ(information.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), 10u);
  ASSERT_TRUE(InformationOf(tree / "link", &information, FILE_FLAG_OPEN_REPARSE_POINT));
  EXPECT_EQ(information.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), 0u);
  // A link that leads nowhere still opens as itself. The same path without the flag is the first
  // refusal below.
  ASSERT_TRUE(InformationOf(tree / "dangling", &information, FILE_FLAG_OPEN_REPARSE_POINT));
  EXPECT_EQ(information.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));

  struct Refusal {
    std::string path;
    DWORD flags;
    DWORD disposition;
    DWORD error;
  };
  // A missing last name is a missing file, while a missing or unsuitable folder before it is a
  // missing path: "file/deeper" fails because "file" is no folder. An existing file is refused too
  // when the disposition is not OPEN_EXISTING.
  const Refusal refusals[] = {
      {tree / "dangling", 0, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {tree / "missing", 0, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {tree / "missing/deeper", 0, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {tree / "file/deeper", 0, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {tree / "file", 0, 1 /* CREATE_NEW */, ERROR_INVALID_PARAMETER},
      {"", 0, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.path);
    SetLastError(0);
    HANDLE handle = CreateFileW(Wide(refusal.path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                refusal.disposition, refusal.flags, nullptr);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), refusal.error);
  }
}

TEST(PosixFiles, CloseHandleRefusesWhatIsNoFile) {
  SetLastError(0);
  // Both values that callers use for "no handle" must be refused with an error, not passed on as a
  // descriptor.
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  BY_HANDLE_FILE_INFORMATION information;
  SetLastError(0);
  EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &information));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(PosixFiles, HandlesReleaseTheirDescriptors) {
  TempFolder tree;
  WriteFile(tree / "file", 1);
  // A new descriptor takes the lowest free number. Opened and closed here, the probe records that
  // number, and the same open after the loop must get it again.
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  close(probe);
  // 5000 rounds exceed the common limit of 1024 open files, so where that limit applies a leak
  // would already make an open fail inside the loop.
  for (int i = 0; i < 5000; ++i) {
    HANDLE handle = Open(tree / "file");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(handle));
  }
  // The lowest free descriptor is where it was: nothing leaked.
  const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(after, probe);
  close(after);
}

TEST(PosixFiles, HardLinksShareTheIndexAndCountTwo) {
  TempFolder tree;
  WriteFile(tree / "first", 1234);
  ASSERT_EQ(link((tree / "first").c_str(), (tree / "second").c_str()), 0);
  WriteFile(tree / "other", 1234);

  BY_HANDLE_FILE_INFORMATION first, second, other;
  ASSERT_TRUE(InformationOf(tree / "first", &first));
  ASSERT_TRUE(InformationOf(tree / "second", &second));
  ASSERT_TRUE(InformationOf(tree / "other", &other));
  EXPECT_EQ(first.nNumberOfLinks, 2u);
  EXPECT_EQ(second.nNumberOfLinks, 2u);
  EXPECT_EQ(other.nNumberOfLinks, 1u);
  EXPECT_EQ(first.nFileIndexHigh, second.nFileIndexHigh);
  EXPECT_EQ(first.nFileIndexLow, second.nFileIndexLow);
  EXPECT_EQ(first.dwVolumeSerialNumber, second.dwVolumeSerialNumber);
  EXPECT_EQ(first.dwVolumeSerialNumber, other.dwVolumeSerialNumber);
  // The index is one 64-bit number in two halves. Two files may share one half, so they differ
  // when the halves are not both equal.
  EXPECT_FALSE(first.nFileIndexLow == other.nFileIndexLow && first.nFileIndexHigh == other.nFileIndexHigh);

  struct stat st;
  ASSERT_EQ(stat((tree / "first").c_str(), &st), 0);
  // Joined again, the two halves are the inode number that stat gives, which is why hard links
  // share them.
  EXPECT_EQ(Size(first.nFileIndexHigh, first.nFileIndexLow), static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(Size(first.nFileSizeHigh, first.nFileSizeLow), 1234u);

  // A third name raises the count for every name.
  ASSERT_EQ(link((tree / "first").c_str(), (tree / "third").c_str()), 0);
  ASSERT_TRUE(InformationOf(tree / "second", &second));
  EXPECT_EQ(second.nNumberOfLinks, 3u);
}

// The identity that keys a hard-linked file where no object id can be had: the device and
// the inode, the inode in the low half, little-endian.
TEST(PosixFiles, FileIdInfoIsTheDeviceAndTheInode) {
  TempFolder tree;
  WriteFile(tree / "first", 10);
  ASSERT_EQ(link((tree / "first").c_str(), (tree / "second").c_str()), 0);
  WriteFile(tree / "other", 10);
  // Opens the path anew for each query, so equal answers for two names come from the file and not
  // from a shared handle.
  const auto identity = [](const std::string& path, FILE_ID_INFO* info) {
    HANDLE handle = Open(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = GetFileInformationByHandleEx(handle, FileIdInfo, info, sizeof(*info));
    EXPECT_TRUE(CloseHandle(handle));
    return ok != FALSE;
  };
  FILE_ID_INFO first, second, other;
  ASSERT_TRUE(identity(tree / "first", &first));
  ASSERT_TRUE(identity(tree / "second", &second));
  ASSERT_TRUE(identity(tree / "other", &other));
  struct stat st;
  ASSERT_EQ(stat((tree / "first").c_str(), &st), 0);
  EXPECT_EQ(static_cast<ULONGLONG>(st.st_dev), first.VolumeSerialNumber);
  for (int i = 0; i < 16; ++i) {
    // Byte i of the inode: 0x1234 gives 0x34, then 0x12, then zeros. The upper eight bytes are
    // taken as 0 without a shift, since shifting a 64-bit value by 64 or more is undefined.
    const BYTE expected = i < 8 ? static_cast<BYTE>(static_cast<uint64_t>(st.st_ino) >> (8 * i)) : 0;
    EXPECT_EQ(expected, first.FileId.Identifier[i]) << i;
  }
  // The whole record is compared here, device included. For the other file below just the
  // identifier is, because both lie on the same device.
  EXPECT_EQ(0, std::memcmp(&first, &second, sizeof(first)));
  EXPECT_NE(0, std::memcmp(first.FileId.Identifier, other.FileId.Identifier, 16));

  // Only that class is answered, into a record that holds it.
  HANDLE handle = Open(tree / "first");
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  SetLastError(0xdeadbeef);
  // One byte less than the record needs is refused, even though the class is right.
  EXPECT_FALSE(GetFileInformationByHandleEx(handle, FileIdInfo, &first, sizeof(first) - 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetFileInformationByHandleEx(handle, 0, &first, sizeof(first)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_TRUE(CloseHandle(handle));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetFileInformationByHandleEx(INVALID_HANDLE_VALUE, FileIdInfo, &first, sizeof(first)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(PosixFiles, HandleInformationAgreesWithTheFindData) {
  TempFolder tree;
  WriteFile(tree / "file", 4097);
  ASSERT_EQ(mkdir((tree / "folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("folder", (tree / "link-to-folder").c_str()), 0);
  WriteFile(tree / "sparse", 0);
  // Makes the file 8 GiB long without writing data. A size beyond 32 bits makes the high word
  // count: 8 GiB is 2 in the high word and 0 in the low one.
  ASSERT_EQ(truncate((tree / "sparse").c_str(), static_cast<off_t>(8ULL << 30)), 0);
  // A plain blocking open of a fifo for reading waits for a writer. None comes here, so the test
  // would hang if the handle were opened that way.
  ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0644), 0);

  const char* names[] = {"file", "folder", "link-to-folder", "sparse", "fifo"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    WIN32_FIND_DATAW data;
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(FindDataOf(tree / name, &data));
    // The folder needs the first flag. The link needs the second, since the listing describes the
    // link and not the folder behind it.
    ASSERT_TRUE(InformationOf(tree / name, &information, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    EXPECT_EQ(information.dwFileAttributes, data.dwFileAttributes);
    EXPECT_EQ(information.nFileSizeHigh, data.nFileSizeHigh);
    EXPECT_EQ(information.nFileSizeLow, data.nFileSizeLow);
    EXPECT_EQ(information.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(information.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwHighDateTime);
    EXPECT_EQ(information.ftCreationTime.dwLowDateTime, data.ftCreationTime.dwLowDateTime);
    EXPECT_EQ(GetFileAttributesW(Wide(tree / name).c_str()), data.dwFileAttributes);
  }
  BY_HANDLE_FILE_INFORMATION sparse;
  ASSERT_TRUE(InformationOf(tree / "sparse", &sparse));
  // NORMAL stays set beside SPARSE_FILE, and the comparison is exact, so the pair is part of what
  // callers see.
  EXPECT_EQ(sparse.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(sparse.nFileSizeHigh, 2u);
  EXPECT_EQ(sparse.nFileSizeLow, 0u);
}

TEST(PosixFiles, MountPointHandleIsAReparseFolder) {
  TempFolder tree;
  const std::string mountPoint = tree / "mounted";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  if (geteuid() != 0 || mount("dirometer-test", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  }
  tree.NoteMount(mountPoint);
  // Made after the mount, so it lies in the tmpfs and not in the folder underneath.
  ASSERT_EQ(mkdir((mountPoint + "/inner").c_str(), 0755), 0);
  const DWORD mounted = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

  BY_HANDLE_FILE_INFORMATION information;
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, the mount point still has to show the reparse
  // attribute; unlike a link it is not replaced by something else.
  ASSERT_TRUE(InformationOf(mountPoint, &information, FILE_FLAG_BACKUP_SEMANTICS));
  EXPECT_EQ(information.dwFileAttributes, mounted);
  EXPECT_EQ(GetFileAttributesW(Wide(mountPoint).c_str()), mounted);
  // This folder is on another device than the temporary tree but on the same one as its parent, so
  // it is a plain folder.
  ASSERT_TRUE(InformationOf(mountPoint + "/inner", &information, FILE_FLAG_BACKUP_SEMANTICS));
  EXPECT_EQ(information.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(Wide(mountPoint + "/inner").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // The system's root is no mount point of anything above it.
  EXPECT_EQ(GetFileAttributesW(L"/"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST(PosixFiles, GetFileAttributesWFailures) {
  TempFolder tree;
  WriteFile(tree / "file", 1);
  struct Case {
    std::string path;
    DWORD error;
  };
  // For a stream path, a missing stream and a missing file that would carry it both give the error
  // for a missing file.
  const Case cases[] = {
      {tree / "missing", ERROR_FILE_NOT_FOUND},
      {tree / "missing/deeper", ERROR_PATH_NOT_FOUND},
      {tree / "file/deeper", ERROR_PATH_NOT_FOUND},
      {tree / "file:nostream:$DATA", ERROR_FILE_NOT_FOUND},
      {tree / "missing:stream:$DATA", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.path);
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(Wide(expected.path).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), expected.error);
  }
  // Paths beyond PATH_MAX are taken (posix_long_paths_test.cpp): a missing one is a
  // missing path; only a name longer than any name can be is too long.
  std::string missingDeep = tree.path();
  // Twenty parts of 251 characters make 5020, beyond the 4096 of PATH_MAX, while each name of 250
  // stays within the 255 a name may have.
  for (int i = 0; i < 20; ++i) missingDeep += "/" + std::string(250, 'x');
  EXPECT_EQ(GetFileAttributesW(Wide(missingDeep).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // One name of 300 is over the limit of 255, so the error differs from the one for the long path
  // above.
  EXPECT_EQ(GetFileAttributesW(Wide(tree / std::string(300, 'x')).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST(PosixFiles, NamesThatNeedNoDecodingRoundTrip) {
  TempFolder tree;
  // Bytes that are no UTF-8, a line break, a colon, a backslash, a name of the full 255 bytes and
  // a three-byte character. All must come back byte for byte.
  const std::vector<std::string> names = {std::string("\xff\xfe\x80"), "new\nline", "co:lon", "back\\slash",
                                          std::string(255, 'z'), std::string("\xe2\x82\xac")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The file is as long as its name, so the size read at the end helps to show that the right
    // file was reached.
    WriteFile(tree / name, name.size());
    WIN32_FIND_DATAW data;
    ASSERT_TRUE(FindDataOf(tree / name, &data));
    ASSERT_EQ(EncodeUtf8(data.cFileName), name);
    // The decoded name, joined again, reaches the same file.
    const std::wstring joined = Wide(tree.path()) + L"/" + data.cFileName;
    BY_HANDLE_FILE_INFORMATION information;
    HANDLE handle = CreateFileW(joined.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
    CloseHandle(handle);
    EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), name.size());
  }
}

// Sets an extended attribute on the entry itself, without following a link; flags of 0 create or
// replace it. An attribute "user.note" is what the layer shows as the stream ":note:$DATA". False
// mostly means that the file system takes no such attributes, so tests use their first call to
// decide on a skip.
bool SetStream(const std::string& path, const std::string& xattr, const std::string& value) {
  return lsetxattr(path.c_str(), xattr.c_str(), value.data(), value.size(), 0) == 0;
}

TEST(PosixFiles, StreamPathsReachTheUserAttributes) {
  TempFolder tree;
  WriteFile(tree / "file", 100);
  ASSERT_EQ(mkdir((tree / "folder").c_str(), 0755), 0);
  WriteFile(tree / "co:lon", 3);
  if (!SetStream(tree / "file", "user.note", "hello")) GTEST_SKIP() << "no user attributes here";
  // From here on a failure is an error and no reason to skip, because the first call has shown
  // that attributes work.
  ASSERT_TRUE(SetStream(tree / "folder", "user.tag", std::string(4000, 't')));
  ASSERT_TRUE(SetStream(tree / "co:lon", "user.in:side", "xy"));
  WriteFile(tree / "sparse", 0);
  ASSERT_EQ(truncate((tree / "sparse").c_str(), 1 << 24), 0);
  ASSERT_TRUE(SetStream(tree / "sparse", "user.s", "1234567"));
  // An entry whose very name ends like a stream path is that entry by its listed name.
  WriteFile(tree / "plain:odd:$DATA", 9);

  // Stands for a ':' inside a stream's name. In "co:lon:in", this character and "side:$DATA" the
  // last two real colons then mark the stream, which leaves "co:lon" as the file.
  const std::wstring colonStandIn(1, static_cast<wchar_t>(0xF03A));
  struct Case {
    std::wstring path;
    uint64_t size;
    DWORD attributes;
    bool isStream;  // GetCompressedFileSizeW gives the stream's size, not allocated blocks
  };
  // A stream takes the sparse attribute from its file but not the folder attribute: "folder:tag"
  // is NORMAL. An empty stream name means the file's own data, so "file::$DATA" has the file's 100
  // bytes.
  const Case cases[] = {
      {Wide(tree / "file:note:$DATA"), 5, FILE_ATTRIBUTE_NORMAL, true},
      {Wide(tree / "folder:tag:$DATA"), 4000, FILE_ATTRIBUTE_NORMAL, true},
      {Wide(tree / "co:lon:in") + colonStandIn + L"side:$DATA", 2, FILE_ATTRIBUTE_NORMAL, true},
      {Wide(tree / "sparse:s:$DATA"), 7, FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_NORMAL, true},
      {ListedPath(tree.path(), "plain:odd:$DATA"), 9, FILE_ATTRIBUTE_NORMAL, false},
      {Wide(tree / "file::$DATA"), 100, FILE_ATTRIBUTE_NORMAL, false},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(EncodeUtf8(expected.path.c_str()));
    EXPECT_EQ(GetFileAttributesW(expected.path.c_str()), expected.attributes);
    HANDLE handle = CreateFileW(expected.path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), expected.size);
    EXPECT_EQ(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Both markers have to be overwritten. A size below 4 GiB must set the high half to 0, and
    // success must clear the last error, since the low half of a real size can equal
    // INVALID_FILE_SIZE.
    DWORD high = 77;
    SetLastError(1234);
    const DWORD low = GetCompressedFileSizeW(expected.path.c_str(), &high);
    EXPECT_EQ(GetLastError(), 0u);
    // For the other rows the result depends on how the file system allocates blocks, so no fixed
    // number is expected.
    if (expected.isStream) {
      EXPECT_EQ(Size(high, low), expected.size);
    }
  }
  // Streams that are not there; with ':' the lookalike's name is the stream odd of "plain".
  for (const char* absent : {"file:absent:$DATA", "plain:odd:$DATA"}) {
    SCOPED_TRACE(absent);
    SetLastError(0);
    EXPECT_EQ(CreateFileW(Wide(tree / absent).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(Wide(tree / absent).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
  SetLastError(0);
  // The high half may be left out with a null pointer. The failure is then told by
  // INVALID_FILE_SIZE together with the last error.
  EXPECT_EQ(GetCompressedFileSizeW(Wide(tree / "file:absent:$DATA").c_str(), nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Beside g with its stream s lies a sparse file named "g:s:$DATA". The stream path
// built from g's record reaches the stream, the listed name the file, each with its own facts.
TEST(PosixFiles, StreamPathAndLookalikeFileKeepTheirOwnFacts) {
  TempFolder tree;
  WriteFile(tree / "g", 4);
  if (!SetStream(tree / "g", "user.s", "123")) GTEST_SKIP() << "no user attributes here";
  const std::string lookalike = tree / "g:s:$DATA";
  WriteFile(lookalike, 1 << 16);
  // 64 KiB were written and the length is raised to 16 MiB, so the file has real blocks as well as
  // a hole, and its size on disk differs from its length.
  ASSERT_EQ(truncate(lookalike.c_str(), 16 << 20), 0);
  ASSERT_TRUE(SetStream(lookalike, "user.own", "12345"));
  struct stat g;
  struct stat look;
  ASSERT_EQ(stat((tree / "g").c_str(), &g), 0);
  ASSERT_EQ(stat(lookalike.c_str(), &look), 0);
  // st_blocks counts units of 512 bytes whatever the block size is. Without a hole the sparse
  // attribute expected below would not apply.
  ASSERT_LT(static_cast<uint64_t>(look.st_blocks) * 512u, 16u << 20) << "not sparse here";

  const std::wstring colon(1, kNameColon);
  const std::wstring listed = ListedPath(tree.path(), "g:s:$DATA");
  // The listing replaces the colons of the name, which is what keeps the file apart from the
  // stream path spelled with real ones.
  EXPECT_EQ(listed, Wide(tree.path()) + L"/g" + colon + L"s" + colon + L"$DATA");
  struct Case {
    std::wstring path;
    DWORD attributes;
    uint64_t size;
    uint64_t onDisk;  // GetCompressedFileSizeW
    ino_t index;
  };
  // Real colons reach the 3-byte stream of g. The listed spelling reaches the lookalike, with or
  // without "::$DATA", and ":own" after it reaches that file's 5-byte stream. A stream reports the
  // index of the file that carries it.
  const Case cases[] = {
      {Wide(tree / "g") + L":s:$DATA", FILE_ATTRIBUTE_NORMAL, 3, 3, g.st_ino},
      {listed, FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_NORMAL, 16u << 20,
       static_cast<uint64_t>(look.st_blocks) * 512u, look.st_ino},
      {listed + L"::$DATA", FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_NORMAL, 16u << 20,
       static_cast<uint64_t>(look.st_blocks) * 512u, look.st_ino},
      {listed + L":own:$DATA", FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_NORMAL, 5, 5, look.st_ino},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(EncodeUtf8(expected.path.c_str()));
    EXPECT_EQ(GetFileAttributesW(expected.path.c_str()), expected.attributes);
    HANDLE handle = CreateFileW(expected.path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(information.dwFileAttributes, expected.attributes);
    EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), expected.size);
    EXPECT_EQ(Size(information.nFileIndexHigh, information.nFileIndexLow), static_cast<uint64_t>(expected.index));
    DWORD high = 77;
    const DWORD low = GetCompressedFileSizeW(expected.path.c_str(), &high);
    EXPECT_EQ(Size(high, low), expected.onDisk);
  }

  // Each lists its own streams.
  for (const auto& carrier : {std::make_pair(Wide(tree / "g"), std::wstring(L":s:$DATA")),
                              std::make_pair(listed, std::wstring(L":own:$DATA"))}) {
    SCOPED_TRACE(EncodeUtf8(carrier.first.c_str()));
    WIN32_FIND_STREAM_DATA record;
    HANDLE search = FindFirstStreamW(carrier.first.c_str(), FindStreamInfoStandard, &record, 0);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // The file's own data comes first, then the one named stream, and then the search has to end.
    // A stream of the other file would show up as a wrong name or as a third record.
    EXPECT_EQ(std::wstring(record.cStreamName), L"::$DATA");
    ASSERT_TRUE(FindNextStreamW(search, &record));
    EXPECT_EQ(std::wstring(record.cStreamName), carrier.second);
    EXPECT_FALSE(FindNextStreamW(search, &record));
    FindClose(search);
  }
}

TEST(PosixFiles, CompressedFileSizeIsTheAllocatedSize) {
  TempFolder tree;
  WriteFile(tree / "full", 100000);
  WriteFile(tree / "sparse", 0);
  ASSERT_EQ(truncate((tree / "sparse").c_str(), static_cast<off_t>(8ULL << 30)), 0);
  WriteFile(tree / "tail", 0);
  {
    const int fd = open((tree / "tail").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // One byte at 1 GiB makes the file long but leaves nearly all of it a hole.
    ASSERT_EQ(pwrite(fd, "x", 1, static_cast<off_t>(1) << 30), 1);
    // A file system may choose blocks only when it writes the data out, and until then st_blocks
    // can be 0. The row for "tail" expects at least 1.
    fsync(fd);
    close(fd);
  }
  struct Case {
    const char* name;
    uint64_t atLeast;
    uint64_t atMost;
  };
  // The bounds leave room for file systems that round up or keep extra blocks. The upper ones
  // still fail if the length were given instead: "sparse" is 8 GiB long and "tail" just over 1
  // GiB.
  const Case cases[] = {
      {"full", 100000, 100000 + 65536},
      {"sparse", 0, 65536},
      {"tail", 1, 1 << 20},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.name);
    struct stat st;
    ASSERT_EQ(stat((tree / expected.name).c_str(), &st), 0);
    DWORD high = 0xABCD;
    SetLastError(99);
    const DWORD low = GetCompressedFileSizeW(Wide(tree / expected.name).c_str(), &high);
    EXPECT_EQ(GetLastError(), 0u);
    const uint64_t allocated = Size(high, low);
    // The exact check is against stat, in its 512-byte units; the bounds after it make sure that
    // stat's number itself is plausible for the case.
    EXPECT_EQ(allocated, static_cast<uint64_t>(st.st_blocks) * 512u);
    EXPECT_GE(allocated, expected.atLeast);
    EXPECT_LE(allocated, expected.atMost);
  }

  // More than 4 GiB allocated needs the high word.
  const std::string big = tree / "big";
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // 4 GiB and 1 MiB is 0x100100000: 1 in the high word and 0x100000 in the low one. Extra blocks
  // do not come near the next 4 GiB, so the high word can be compared exactly.
  const off_t bigSize = (static_cast<off_t>(4) << 30) + (1 << 20);
  // Reserves the blocks without writing 4 GiB of data. Where the file system cannot do that or has
  // no room, the rest is skipped.
  if (fallocate(fd, 0, 0, bigSize) != 0) {
    close(fd);
    GTEST_SKIP() << "fallocate: " << std::strerror(errno);
  }
  close(fd);
  DWORD high = 0;
  const DWORD low = GetCompressedFileSizeW(Wide(big).c_str(), &high);
  EXPECT_EQ(high, 1u);
  EXPECT_GE(Size(high, low), static_cast<uint64_t>(bigSize));
  // Removed at once so that the space is not held through the rest of the test.
  unlink(big.c_str());

  SetLastError(0);
  EXPECT_EQ(GetCompressedFileSizeW(Wide(tree / "missing").c_str(), &high), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}


TEST(PosixFilesOnNtfs3g, LinksCountHardLinksNotShortNames) {
  // Declared before the volume, which lives inside it: destruction runs in reverse order, so the
  // volume goes first.
  TempFolder place;
  NtfsVolume volume;
  const std::string why = volume.Create(place.path());
  // Create returns the reason why there is no volume; an empty text means that it worked.
  if (!why.empty()) GTEST_SKIP() << why;

  WriteFile(volume / "a rather long file name.txt", 10);
  WriteFile(volume / "SHORT.TXT", 10);
  WriteFile(volume / "linked.txt", 10);
  ASSERT_EQ(link((volume / "linked.txt").c_str(), (volume / "second name.txt").c_str()), 0);
  const std::string dosName = "ARATHE~1.TXT";
  ASSERT_EQ(lsetxattr((volume / "a rather long file name.txt").c_str(), "system.ntfs_dos_name", dosName.data(),
                      dosName.size(), 0),
            0)
      << std::strerror(errno);
  // A short name equal to the long one is one name in both name spaces.
  ASSERT_EQ(lsetxattr((volume / "SHORT.TXT").c_str(), "system.ntfs_dos_name", "SHORT.TXT", 9, 0), 0);

  struct stat st;
  ASSERT_EQ(stat((volume / "a rather long file name.txt").c_str(), &st), 0);
  // Shows that the case is real: ntfs-3g counts the short name, so stat says 2 where the handle
  // information must say 1. If the counts were equal, the checks below would prove nothing.
  ASSERT_EQ(st.st_nlink, 2u) << "ntfs-3g no longer counts the short name";

  struct Case {
    const char* name;
    DWORD links;
  };
  // Each of the first two files has one name in the folder, and its short name must not add to the
  // count. The last two rows are one file under two real names.
  const Case cases[] = {
      {"a rather long file name.txt", 1},
      {"SHORT.TXT", 1},
      {"linked.txt", 2},
      {"second name.txt", 2},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.name);
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(InformationOf(volume / expected.name, &information));
    EXPECT_EQ(information.nNumberOfLinks, expected.links);
    // NTFS's own attributes: the archive bit, which no POSIX fact gives.
    EXPECT_NE(information.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE, 0u);
    EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), 10u);
  }
  // The listing takes the same attributes.
  WIN32_FIND_DATAW data;
  ASSERT_TRUE(FindDataOf(volume / "SHORT.TXT", &data));
  // An exact match: here ARCHIVE stands alone, without the NORMAL that files elsewhere in these
  // tests have.
  EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
}

// A short name given before a second name: ntfs-3g counts three names and tells of the
// short name only through its own name; the MFT record tells through every name.
TEST(PosixFilesOnNtfs3g, LinksCountedAlsoWhereTheShortNameBelongsToAnotherName) {
  TempFolder place;
  NtfsVolume volume;
  const std::string why = volume.Create(place.path());
  if (!why.empty()) GTEST_SKIP() << why;

  ASSERT_EQ(mkdir((volume / "short").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((volume / "plain").c_str(), 0755), 0);
  WriteFile(volume / "short/Ein langer Name.bin", 10);
  // Set while the file has a single name, so the short name belongs to this one. The second name
  // is linked after it, in another folder.
  ASSERT_EQ(lsetxattr((volume / "short/Ein langer Name.bin").c_str(), "system.ntfs_dos_name", "EINLAN~1.BIN", 12, 0),
            0);
  ASSERT_EQ(link((volume / "short/Ein langer Name.bin").c_str(), (volume / "plain/zweiter.bin").c_str()), 0);
  WriteFile(volume / "three.bin", 10);
  ASSERT_EQ(link((volume / "three.bin").c_str(), (volume / "plain/three2.bin").c_str()), 0);
  ASSERT_EQ(link((volume / "three.bin").c_str(), (volume / "short/three3.bin").c_str()), 0);
  // Unmounting writes out what ntfs-3g still holds, so the record on the volume has all the names,
  // and the queries start on a fresh mount.
  ASSERT_TRUE(volume.Remount());
  struct stat st;
  ASSERT_EQ(stat((volume / "plain/zweiter.bin").c_str(), &st), 0);
  // Two long names and one short one.
  ASSERT_EQ(st.st_nlink, 3u);
  // Asked through the second name, ntfs-3g must not tell of the short one. Subtracting it only
  // where this query answers would give 2 for one name and 3 for the other.
  ASSERT_LT(lgetxattr((volume / "plain/zweiter.bin").c_str(), "system.ntfs_dos_name", nullptr, 0), 0);

  // Both files have a link count of 3 in stat. The first has a short name among them and comes to
  // 2; "three.bin" has three real names and must stay at 3.
  const struct {
    const char* name;
    DWORD links;
  } cases[] = {{"short/Ein langer Name.bin", 2}, {"plain/zweiter.bin", 2}, {"three.bin", 3},
               {"plain/three2.bin", 3}, {"short/three3.bin", 3}};
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.name);
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(InformationOf(volume / expected.name, &information));
    EXPECT_EQ(information.nNumberOfLinks, expected.links);
  }
}

// ln -s on ntfs-3g makes a SYSTEM file holding "IntxLNK\1" and the target in UTF-16:
// opened, described and listed as that file, never as its target.
TEST(PosixFilesOnNtfs3g, LinksThatNtfs3gMadeAreFiles) {
  TempFolder place;
  NtfsVolume volume;
  const std::string why = volume.Create(place.path());
  if (!why.empty()) GTEST_SKIP() << why;

  WriteFile(volume / "target.bin", 5000);
  // The target has a size and a stream of its own, so following the link would show as 5000 bytes
  // or as a second stream.
  ASSERT_EQ(lsetxattr((volume / "target.bin").c_str(), "user.s", "abc", 3, 0), 0);
  ASSERT_EQ(symlink("target.bin", (volume / "link").c_str()), 0);
  ASSERT_EQ(symlink("/nirgendwo/ä", (volume / "dangling").c_str()), 0);
  const struct {
    const char* name;
    // "IntxLNK\1" takes 8 bytes and each UTF-16 unit of the target 2: "target.bin" has 10 units,
    // which makes 28. The second target has 12, since its last letter is two bytes in UTF-8 but
    // one unit in UTF-16, which makes 32.
    uint64_t size;
  } cases[] = {{"link", 8 + 2 * 10}, {"dangling", 8 + 2 * 12}};
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.name);
    const std::string path = volume / expected.name;
    BY_HANDLE_FILE_INFORMATION information;
    // No flag asks for the link itself here. A real symbolic link would be followed, and the
    // dangling one would not open.
    ASSERT_TRUE(InformationOf(path, &information));
    EXPECT_EQ(information.nNumberOfLinks, 1u);
    EXPECT_EQ(Size(information.nFileSizeHigh, information.nFileSizeLow), expected.size);
    EXPECT_NE(information.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM, 0u);
    EXPECT_EQ(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(GetFileAttributesW(Wide(path).c_str()), information.dwFileAttributes);
    WIN32_FIND_DATAW data;
    ASSERT_TRUE(FindDataOf(path, &data));
    EXPECT_EQ(data.dwFileAttributes, information.dwFileAttributes);
    EXPECT_EQ(Size(data.nFileSizeHigh, data.nFileSizeLow), expected.size);
    // Its one stream is its own data.
    WIN32_FIND_STREAM_DATA stream;
    HANDLE search = FindFirstStreamW(Wide(path).c_str(), FindStreamInfoStandard, &stream, 0);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::wstring(stream.cStreamName), L"::$DATA");
    EXPECT_EQ(static_cast<uint64_t>(stream.StreamSize.QuadPart), expected.size);
    EXPECT_FALSE(FindNextStreamW(search, &stream));
    // The search must end because there are no more streams, not because of some other failure.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    FindClose(search);
  }
}

TEST(PosixFilesOnNtfs3g, CompressedAndSparseFilesAndTheirStreams) {
  TempFolder place;
  NtfsVolume volume;
  const std::string why = volume.Create(place.path());
  if (!why.empty()) GTEST_SKIP() << why;

  ASSERT_EQ(mkdir((volume / "packed").c_str(), 0755), 0);
  // Set before the file is made, because NTFS hands a folder's compression on to files when they
  // are created in it.
  ASSERT_TRUE(SetNtfsAttributes(volume / "packed", FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_DIRECTORY));
  // A million equal bytes compress well, so the size on disk must come out below the length.
  WriteFile(volume / "packed/zeros.bin", 1000000, '\0');
  ASSERT_TRUE(SetStream(volume / "packed/zeros.bin", "user.extra", std::string(3000, 'e')));
  WriteFile(volume / "sparse.bin", 0);
  ASSERT_EQ(truncate((volume / "sparse.bin").c_str(), 1 << 30), 0);
  // Remounted so that the sizes read below are those of the finished files on the volume.
  ASSERT_TRUE(volume.Remount());

  const std::string zeros = volume / "packed/zeros.bin";
  const DWORD attributes = GetFileAttributesW(Wide(zeros).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_COMPRESSED, 0u);
  DWORD high = 5;
  const DWORD low = GetCompressedFileSizeW(Wide(zeros).c_str(), &high);
  EXPECT_LT(Size(high, low), 1000000u);
  // Its stream carries the file's compression, and NTFS compressed it: what does not fit
  // in the MFT record takes whole clusters, here one.
  const DWORD streamAttributes = GetFileAttributesW(Wide(zeros + ":extra:$DATA").c_str());
  EXPECT_NE(streamAttributes & FILE_ATTRIBUTE_COMPRESSED, 0u);
  // The stream takes over compression from its file, but it must not look like a folder or a link.
  EXPECT_EQ(streamAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
  // The 3000 bytes fill less than one cluster, so the expected size is the whole cluster and not
  // the stream's length.
  EXPECT_EQ(GetCompressedFileSizeW(Wide(zeros + ":extra:$DATA").c_str(), &high), 4096u);
  EXPECT_EQ(high, 0u);

  const std::string sparse = volume / "sparse.bin";
  EXPECT_NE(GetFileAttributesW(Wide(sparse).c_str()) & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
  const DWORD sparseLow = GetCompressedFileSizeW(Wide(sparse).c_str(), &high);
  // The file is 1 GiB long and holds no data; the bound of 1 MiB leaves room for what the file
  // system may keep.
  EXPECT_LT(Size(high, sparseLow), 1u << 20);

  const DWORD folder = GetFileAttributesW(Wide(volume / "packed").c_str());
  // An exact match, so the folder has to keep the compression set above and show nothing beyond
  // it.
  EXPECT_EQ(folder, static_cast<DWORD>(FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_DIRECTORY));
}

}  // namespace
