// The views of one entry agree: the find data its folder's listing gives, the handle
// information, GetFileAttributesW and the reparse query all take "mount point" from one
// rule, over a plain folder, a bind mount, a mounted file system and "/".
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry_facts.h"
#include "posix_test_files.h"
#include "win32_posix.h"

namespace {

// Looks at one folder through four Win32-style calls and checks that they agree on whether it is a
// mount point. ViewsOf gathers the answers in a Views record, where attributes that could not be
// read stay 0, and ExpectMountPoint compares them with one expected value. The first two tests go
// through that pair; the second checks a plain folder first and needs root for its mounts. The
// last test compares MountKey values directly, with no mount involved.
constexpr DWORD kMountPoint = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

struct Views {
  DWORD byPath = 0;        // GetFileAttributesW
  DWORD byHandle = 0;      // GetFileInformationByHandle, opened as the entry itself
  DWORD reparseTag = 0;    // FSCTL_GET_REPARSE_POINT, 0 for none
  DWORD reparseError = 0;  // its error when it failed
  DWORD inListing = 0;     // the find data of its folder's listing, 0 for "/"
};

Views ViewsOf(const std::string& path) {
  Views views;
  views.byPath = GetFileAttributesW(W(path).c_str());
  // Backup semantics let a folder be opened at all, and the reparse flag opens the entry itself
  // instead of what it leads to.
  HANDLE handle = CreateFileW(W(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open " << path << ": " << GetLastError();
    return views;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(handle, &information)) views.byHandle = information.dwFileAttributes;
  std::vector<uint8_t> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD returned = 0;
  if (DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                      &returned, nullptr)) {
    // The tag is the first four bytes, little-endian: 03 00 00 A0 gives 0xA0000003. The top byte
    // is widened to DWORD first, because 0xA0 shifted by 24 does not fit a signed int.
    views.reparseTag = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (static_cast<DWORD>(buffer[3]) << 24);
  } else {
    // Read before CloseHandle and the listing, which may change the last error.
    views.reparseError = GetLastError();
  }
  CloseHandle(handle);
  if (path != "/") {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(W(path).c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
      views.inListing = data.dwFileAttributes;
      FindClose(search);
    }
  }
  return views;
}

void ExpectMountPoint(const std::string& path, bool mountPoint) {
  const Views views = ViewsOf(path);
  const DWORD expected = mountPoint ? kMountPoint : static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(views.byPath, expected) << path;
  EXPECT_EQ(views.byHandle, expected) << path;
  if (path != "/") {
    EXPECT_EQ(views.inListing, expected) << path;
  }
  if (mountPoint) {
    EXPECT_EQ(views.reparseTag, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT)) << path;
  } else {
    EXPECT_EQ(views.reparseTag, 0u) << path;
    // A tag of 0 is also what a failed open leaves behind, so the error has to show that the query
    // ran and found no reparse point.
    EXPECT_EQ(views.reparseError, static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT)) << path;
  }
}

TEST(PosixEntryFacts, RootIsNoMountPointInAnyView) { ExpectMountPoint("/", false); }

TEST(PosixEntryFacts, FoldersAndMountsLookTheSameInEveryView) {
  TempFolder dir("dirometer-facts");
  ASSERT_EQ(mkdir((dir / "plain").c_str(), 0755), 0);
  ExpectMountPoint(dir / "plain", false);
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_EQ(mkdir((dir / "bound").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "tmpfs").c_str(), 0755), 0);
  // A bind mount within one file system keeps the device number, so a rule that compared devices
  // alone would miss it. The tmpfs below brings its own device.
  ASSERT_EQ(mount((dir / "plain").c_str(), (dir / "bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  // Noted before the next mount, whose assertion can end the test.
  dir.NoteMount(dir / "bound");
  ASSERT_EQ(mount("facts", (dir / "tmpfs").c_str(), "tmpfs", 0, "size=64k"), 0);
  dir.NoteMount(dir / "tmpfs");
  ExpectMountPoint(dir / "bound", true);
  ExpectMountPoint(dir / "tmpfs", true);
}

TEST(PosixEntryFacts, SameMountComparesIdsOfOneKindElseDevices) {
  const MountKey unique{7, kStatxMountIdUnique, 100};
  const MountKey sameUnique{7, kStatxMountIdUnique, 100};
  // On the same device 7, the ids 100 and 101 are two mounts: where both ids are of one kind, the
  // id decides.
  const MountKey otherUnique{7, kStatxMountIdUnique, 101};
  const MountKey older{7, STATX_MNT_ID, 100};
  const MountKey none{7, 0, 0};
  const MountKey otherDevice{8, 0, 0};
  EXPECT_TRUE(SameMount(unique, sameUnique));
  EXPECT_FALSE(SameMount(unique, otherUnique));
  EXPECT_TRUE(SameMount(unique, older));  // ids of two kinds say nothing: the devices do
  EXPECT_TRUE(SameMount(none, unique));
  EXPECT_FALSE(SameMount(none, otherDevice));
}

}  // namespace
