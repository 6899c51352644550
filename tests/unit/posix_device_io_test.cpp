// DeviceIoControl on real entries: reparse buffers of symbolic links and mount
// points, object ids from device and inode numbers, and on a real ntfs-3g volume
// the raw reparse data and object ids that NTFS keeps.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "layer_objects.h"
#include "reparse_data.h"
#include "text_codec.h"
#include "utf16.h"
#include "posix_buffer_readers.h"
#include "posix_ntfs_volume.h"
#include "posix_test_files.h"
#include "win32_posix.h"

namespace {

// Enough for the longest link used here: 4000 characters take 8000 bytes as each of two names, and
// with the 20 bytes before them that makes 16020.
const DWORD kReparseBufferSize = 16392;

// With openReparsePoint the handle stands for a link itself, without it for what the link leads
// to. CreateFileW needs the backup semantics flag to open a folder.
HANDLE Open(const std::string& path, bool openReparsePoint = true) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (openReparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(W(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// What one DeviceIoControl call gave. data holds the returned bytes and stays empty when the call
// reports more than the buffer's size.
struct IoResult {
  bool ok = false;
  DWORD error = 0;
  DWORD returned = 0;
  std::vector<uint8_t> data;
};

// Opens the path, makes one call and closes the handle again, so each use starts from a new
// handle. A path that cannot be opened is reported as a failure and gives a result with ok false.
IoResult Control(const std::string& path, DWORD code, DWORD outSize, bool openReparsePoint = true) {
  IoResult result;
  HANDLE handle = Open(path, openReparsePoint);
  if (handle == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open " << path << ": " << GetLastError();
    return result;
  }
  std::vector<uint8_t> buffer(outSize + 16, 0xA5);  // the tail shows writes past outSize
  // This value is larger than any outSize used here. If the call leaves the count alone, data
  // stays empty and the tests' checks of returned fail.
  result.returned = 0xFFFFFFFF;
  // Clears what earlier calls left, so the error read afterwards belongs to this one. It is read
  // at once, before CloseHandle could change it.
  SetLastError(0);
  result.ok = DeviceIoControl(handle, code, nullptr, 0, buffer.data(), outSize, &result.returned, nullptr) != 0;
  result.error = GetLastError();
  for (size_t i = outSize; i < buffer.size(); ++i) {
    if (buffer[i] != 0xA5) {
      ADD_FAILURE() << "byte " << i << " written past the buffer";
      break;
    }
  }
  if (result.returned <= outSize) result.data.assign(buffer.begin(), buffer.begin() + result.returned);
  CloseHandle(handle);
  return result;
}

// ---- real entries ------------------------------------------------------------------------

class PosixDeviceIo : public ::testing::Test {
 protected:
  // Done here and not in a constructor because ASSERT_FALSE returns from the function it stands
  // in; a fatal failure in SetUp also keeps the test body from running.
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
  }
  TempFolder temp_{"dirometer_devio"};
  std::string dir_;
};

TEST_F(PosixDeviceIo, SymbolicLinksGiveTheirTextAsBothNames) {
  WriteFile(dir_ + "/exists", "x");
  // A text that begins with a slash is absolute and has flags 0, any other is relative and has 1.
  // Except for the first, the relative targets need not exist, since the link's text is read and
  // not followed.
  const struct {
    std::string text;
    uint32_t flags;
  } links[] = {
      {"exists", 1},
      {"../up/and:colon", 1},
      {"/absolute/path/to somewhere", 0},
      {"/", 0},
      {"no\xFFutf8\nline", 1},
      {"smile\xF0\x9F\x98\x80", 1},
      {std::string(4000, 'L'), 1},
  };
  int n = 0;
  for (const auto& link : links) {
    const std::string path = dir_ + "/link" + std::to_string(n++);
    ASSERT_EQ(symlink(link.text.c_str(), path.c_str()), 0);
    const IoResult r = Control(path, FSCTL_GET_REPARSE_POINT, kReparseBufferSize);
    ASSERT_TRUE(r.ok) << link.text << " error " << r.error;
    ASSERT_GE(r.data.size(), 20u);
    const ParsedReparse p = Parse(r.data);
    EXPECT_EQ(p.tag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(p.flags, link.flags) << link.text;
    EXPECT_EQ(p.substitute, W(link.text));
    EXPECT_EQ(p.print, W(link.text));
    // The print name's offset equals the substitute name's length, so no terminator lies between
    // them. For exists, 6 characters, the substitute name has offset 0 and length 12, and the
    // print name starts at 12.
    EXPECT_EQ(U16(r.data, 8), 0) << "substitute name first";
    EXPECT_EQ(U16(r.data, 12), U16(r.data, 10)) << "print name right behind it";
  }
}

TEST_F(PosixDeviceIo, ShortBuffersGetWhatFits) {
  const std::string link = dir_ + "/l";
  ASSERT_EQ(symlink("some/target", link.c_str()), 0);
  // The measure for the sizes below: some/target has 11 characters, so two names of 22 bytes after
  // 20 bytes make 64.
  const IoResult full = Control(link, FSCTL_GET_REPARSE_POINT, kReparseBufferSize);
  ASSERT_TRUE(full.ok);
  // Below the 8 bytes of the header nothing is handed out and the count is 0.
  for (DWORD size : {0u, 1u, 7u}) {
    const IoResult r = Control(link, FSCTL_GET_REPARSE_POINT, size);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << size;
    EXPECT_EQ(r.returned, 0u);
  }
  // From 8 bytes up to one less than the whole, the call still fails but fills the buffer with the
  // beginning of the data.
  for (DWORD size : {8u, 20u, static_cast<DWORD>(full.data.size() - 1)}) {
    const IoResult r = Control(link, FSCTL_GET_REPARSE_POINT, size);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_MORE_DATA)) << size;
    // Fatal on purpose: std::equal reads as many bytes of full.data as r.data has, and this size
    // is below the full one.
    ASSERT_EQ(r.returned, size);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), full.data.begin()));
  }
  const IoResult exact = Control(link, FSCTL_GET_REPARSE_POINT, static_cast<DWORD>(full.data.size()));
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.data, full.data);
}

TEST_F(PosixDeviceIo, EntriesWithoutReparseDataFailWith4390) {
  WriteFile(dir_ + "/file", "plain");
  ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("file", (dir_ + "/tofile").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the layer has
  // to open it for its attributes without waiting.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  const struct {
    std::string path;
    bool openReparsePoint;
  } cases[] = {{dir_ + "/file", true}, {dir_ + "/folder", true}, {dir_ + "/fifo", true},
               // Opened through the link, the handle holds the plain file.
               {dir_ + "/tofile", false}};
  for (const auto& c : cases) {
    const IoResult r = Control(c.path, FSCTL_GET_REPARSE_POINT, kReparseBufferSize, c.openReparsePoint);
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT)) << c.path;
    EXPECT_EQ(r.returned, 0u);
  }
}

// A symbolic link that a listing has just named, opened itself: its handle holds no
// descriptor, and its reparse data is the link as it is when asked (one link alone in
// its folder: too few entries for the read-ahead helpers to read it first).
TEST_F(PosixDeviceIo, LinkJustListedIsReadWhenAsked) {
  const std::string link = dir_ + "/l";
  const std::string text = "some/target";
  struct Case {
    const char* what;
    // The lambdas below capture nothing, which lets them convert to this plain function pointer;
    // the link's path therefore comes in as an argument.
    void (*replace)(const std::string& link);
    DWORD error;  // 0: the reparse data of the link as it was
  };
  const Case cases[] = {
      {"kept", [](const std::string&) {}, 0},
      {"swapped for a file", [](const std::string& l) { unlink(l.c_str()); WriteFile(l, "now a file"); },
       ERROR_NOT_A_REPARSE_POINT},
      {"swapped for a folder", [](const std::string& l) { unlink(l.c_str()); mkdir(l.c_str(), 0755); },
       ERROR_NOT_A_REPARSE_POINT},
      {"removed", [](const std::string& l) { unlink(l.c_str()); }, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0) << c.what;
    // Read by path before the listing, as the data to expect if the link is kept. The inode number
    // for the later comparison is also taken before anything is replaced.
    const IoResult byPath = Control(link, FSCTL_GET_REPARSE_POINT, kReparseBufferSize);
    struct stat own;
    ASSERT_EQ(lstat(link.c_str(), &own), 0);

    WIN32_FIND_DATAW data;
    // The search stays open until the case is over. The loop steps over other entries, such as the
    // folder's own dot names, until l has been listed.
    HANDLE search = FindFirstFileW(W(dir_ + "/*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    while (std::wstring(data.cFileName) != L"l") ASSERT_TRUE(FindNextFileW(search, &data)) << c.what;
    HANDLE handle = Open(link);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.what;
    // The order matters from here: the handle must still be lazy when the entry is replaced, so
    // that the call further down meets the new state and not something read at opening.
    EXPECT_TRUE(AsFileObject(handle)->lazy()) << c.what;
    c.replace(link);

    std::vector<uint8_t> buffer(kReparseBufferSize, 0);
    DWORD returned = 0;
    SetLastError(0);
    const BOOL ok = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), kReparseBufferSize,
                                    &returned, nullptr);
    if (c.error == 0) {
      ASSERT_TRUE(ok) << GetLastError();
      // The count is known to be set here, as ok was asserted first; it marks the end of the valid
      // bytes in the larger buffer.
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + returned), byPath.data);
      // The handle's other answers are the link's own, never its target's, also once it
      // is opened for them.
      for (int query = 0; query < 2; ++query) {
        BY_HANDLE_FILE_INFORMATION information;
        ASSERT_TRUE(GetFileInformationByHandle(handle, &information)) << query;
        // Compared as a whole and not as one bit, so a folder flag or any other attribute beside
        // the reparse point would fail.
        EXPECT_EQ(information.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT)) << query;
        EXPECT_EQ((static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow,
                  static_cast<uint64_t>(own.st_ino))
            << query;
      }
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(GetLastError(), c.error) << c.what;
      EXPECT_EQ(returned, 0u) << c.what;
    }
    EXPECT_TRUE(CloseHandle(handle));
    FindClose(search);
    // The path may now hold a link, a file, a folder or nothing. unlink does not remove a folder
    // and rmdir removes nothing else, so the two together clear it for the next case's symlink.
    unlink(link.c_str());
    rmdir(link.c_str());
  }
}

TEST_F(PosixDeviceIo, MountedTmpfsIsAMountPointNamingItsSource) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string mountPoint = dir_ + "/mnt";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  const std::string source = "dirometer test\\src";  // escaped in mountinfo as \040 and \134
  if (mount(source.c_str(), mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << strerror(errno);
  }
  // Between mounting and unmounting only EXPECT is used: a fatal ASSERT would leave the test with
  // the tmpfs still mounted in its folder. The results are collected now and judged after the
  // unmount.
  EXPECT_EQ(mkdir((mountPoint + "/inner").c_str(), 0755), 0);
  const IoResult r = Control(mountPoint, FSCTL_GET_REPARSE_POINT, kReparseBufferSize);
  const IoResult inner = Control(mountPoint + "/inner", FSCTL_GET_REPARSE_POINT, kReparseBufferSize);
  // A bind mount of a folder of the same file system is a mount point too.
  const std::string bound = dir_ + "/bound";
  EXPECT_EQ(mkdir(bound.c_str(), 0755), 0);
  EXPECT_EQ(mkdir((dir_ + "/plain").c_str(), 0755), 0);
  // Binding may be refused even where the tmpfs could be mounted; then the bind result stays empty
  // and its checks are left out.
  const bool bindOk = mount((dir_ + "/plain").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
  const IoResult bind = bindOk ? Control(bound, FSCTL_GET_REPARSE_POINT, kReparseBufferSize) : IoResult();
  if (bindOk) umount2(bound.c_str(), 0);
  // The layer remembers per device number and mount id whether a volume is
  // ntfs-3g, and the kernel hands both out again after an unmount. A later mount
  // in this process (the ntfs-3g volumes below) could get this tmpfs's numbers and
  // meet that memory, so they are kept in use: detached, the tmpfs lives on while
  // this descriptor stays open.
  static std::vector<int> keptOpen;
  keptOpen.push_back(open(mountPoint.c_str(), O_PATH | O_CLOEXEC));
  // The descriptor just opened keeps the mount busy, so a plain unmount would be refused.
  // MNT_DETACH takes it out of the folder at once and lets it live on behind the descriptor.
  ASSERT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0);

  ASSERT_TRUE(r.ok) << r.error;
  const ParsedReparse p = Parse(r.data);
  EXPECT_EQ(p.tag, IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(p.substitute, W(source));
  EXPECT_EQ(p.print, W(source));
  EXPECT_FALSE(inner.ok);
  EXPECT_EQ(inner.error, static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
  if (bindOk) {
    ASSERT_TRUE(bind.ok) << bind.error;
    EXPECT_EQ(Parse(bind.data).tag, IO_REPARSE_TAG_MOUNT_POINT);
  }
}

TEST_F(PosixDeviceIo, ObjectIdComesFromDeviceAndInodeAndWritesNothing) {
  const std::string a = dir_ + "/a";
  const std::string b = dir_ + "/b";
  const std::string c = dir_ + "/c";
  WriteFile(a, "linked");
  // a and b are two names of one inode, while c has the same content in an inode of its own. Equal
  // ids for a and b but not for c show that the inode decides, not name or content.
  ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
  WriteFile(c, "linked");
  struct stat before;
  ASSERT_EQ(lstat(a.c_str(), &before), 0);

  const IoResult ra = Control(a, FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  const IoResult rb = Control(b, FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  // A larger buffer changes nothing: the count is still the 64 bytes of the whole structure.
  const IoResult rc = Control(c, FSCTL_CREATE_OR_GET_OBJECT_ID, 100, false);
  ASSERT_TRUE(ra.ok && rb.ok && rc.ok);
  ASSERT_EQ(ra.returned, 64u);
  ASSERT_EQ(rc.returned, 64u);
  EXPECT_EQ(ra.data, rb.data);
  EXPECT_NE(std::vector<uint8_t>(ra.data.begin(), ra.data.begin() + 16),
            std::vector<uint8_t>(rc.data.begin(), rc.data.begin() + 16));
  uint64_t device = 0, inode = 0;
  // Both numbers are stored with the highest byte first, device in bytes 0 to 7 and inode in 8 to
  // 15. An inode number 0x1234 ends in 0x12 at byte 14 and 0x34 at byte 15.
  for (int i = 0; i < 8; ++i) {
    device = (device << 8) | ra.data[i];
    inode = (inode << 8) | ra.data[8 + i];
  }
  EXPECT_EQ(device, static_cast<uint64_t>(before.st_dev));
  EXPECT_EQ(inode, static_cast<uint64_t>(before.st_ino));
  for (size_t i = 16; i < 64; ++i) EXPECT_EQ(ra.data[i], 0) << i;

  // The change time moves when an inode's metadata or extended attributes are written, so an equal
  // time shows that asking for the id stored nothing. The attribute list, asked for its size
  // alone, must be empty as well.
  struct stat after;
  ASSERT_EQ(lstat(a.c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(llistxattr(a.c_str(), nullptr, 0), 0);

  const IoResult tooSmall = Control(a, FSCTL_CREATE_OR_GET_OBJECT_ID, 63, false);
  EXPECT_FALSE(tooSmall.ok);
  EXPECT_EQ(tooSmall.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(PosixDeviceIo, UnknownCodesAndHandles) {
  WriteFile(dir_ + "/f", "");
  const IoResult r = Control(dir_ + "/f", 0x00090000, 64);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  uint8_t out[64];
  // Starts at a value other than 0, so that the first bad handle shows the count being cleared on
  // failure.
  DWORD returned = 7;
  // The cast gives both elements the type HANDLE; a bare nullptr would leave the list without a
  // common type.
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(bad, FSCTL_GET_REPARSE_POINT, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(returned, 0u);
  }
}

// ---- a real ntfs-3g volume ---------------------------------------------------------------


// A junction's REPARSE_DATA_BUFFER, written out by hand.
std::vector<uint8_t> JunctionBytes(const std::u16string& substitute, const std::u16string& print) {
  std::vector<uint8_t> d;
  auto put16 = [&d](uint16_t v) {
    d.push_back(static_cast<uint8_t>(v));
    d.push_back(static_cast<uint8_t>(v >> 8));
  };
  // Lengths are in bytes and leave out the terminators, two bytes for each UTF-16 unit.
  const uint16_t subBytes = static_cast<uint16_t>(substitute.size() * 2);
  const uint16_t printBytes = static_cast<uint16_t>(print.size() * 2);
  // The tag goes out low half first: 0x0003 and 0xA000 make 0xA0000003, the mount point tag that
  // Parse reads back.
  put16(0x0003);
  put16(0xA000);
  put16(static_cast<uint16_t>(8 + subBytes + 2 + printBytes + 2));
  put16(0);
  put16(0);
  put16(subBytes);
  // The print name starts behind the substitute name's terminator, at 26 in the same example.
  put16(static_cast<uint16_t>(subBytes + 2));
  put16(printBytes);
  for (char16_t c : substitute) put16(c);
  put16(0);
  for (char16_t c : print) put16(c);
  put16(0);
  return d;
}

class PosixDeviceIoOnNtfs3g : public OnNtfsVolume {
 protected:
  PosixDeviceIoOnNtfs3g() : OnNtfsVolume("dirometer_devio") {}
};

TEST_F(PosixDeviceIoOnNtfs3g, ObjectIdIsCreatedOnceAndSharedByHardLinks) {
  const std::string file = volume_.root() + "/file";
  const std::string other = volume_.root() + "/other";
  WriteFile(file, "data");
  ASSERT_EQ(link(file.c_str(), (volume_.root() + "/second").c_str()), 0);
  WriteFile(other, "data");
  uint8_t probe[64];
  // The file must begin without an id, or the calls below would not show one being created. errno
  // is read right after, before another call can change it.
  ASSERT_LT(lgetxattr(file.c_str(), "system.ntfs_object_id", probe, sizeof(probe)), 0);
  ASSERT_EQ(errno, ENODATA);

  const IoResult first = Control(file, FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.returned, 64u);
  const std::vector<uint8_t> id(first.data.begin(), first.data.begin() + 16);
  EXPECT_NE(id, std::vector<uint8_t>(16, 0));
  // Reads the id past the layer, through the attribute that ntfs-3g offers, to show that the bytes
  // handed out are those stored on the volume.
  const ssize_t stored = lgetxattr(file.c_str(), "system.ntfs_object_id", probe, sizeof(probe));
  ASSERT_GE(stored, 16);
  EXPECT_EQ(std::vector<uint8_t>(probe, probe + 16), id);

  const IoResult again = Control(file, FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.data, first.data);
  const IoResult viaLink = Control(volume_.root() + "/second", FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  ASSERT_TRUE(viaLink.ok);
  EXPECT_EQ(viaLink.data, first.data);
  const IoResult another = Control(other, FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  ASSERT_TRUE(another.ok);
  EXPECT_NE(std::vector<uint8_t>(another.data.begin(), another.data.begin() + 16), id);

  // Kept on the volume: the same id after a remount.
  ASSERT_TRUE(volume_.Remount(false));
  const IoResult remounted = Control(file, FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  ASSERT_TRUE(remounted.ok);
  EXPECT_EQ(remounted.data, first.data);
}

TEST_F(PosixDeviceIoOnNtfs3g, ReadOnlyVolumeRefusesNewObjectIds) {
  const std::string fresh = volume_.root() + "/fresh";
  const std::string known = volume_.root() + "/known";
  WriteFile(fresh, "x");
  WriteFile(known, "y");
  // Gives this file its id while the volume can still be written. After the read-only remount that
  // id stays readable, while the file without one is refused.
  const IoResult made = Control(known, FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  ASSERT_TRUE(made.ok);
  ASSERT_TRUE(volume_.Remount(true));
  const IoResult refused = Control(fresh, FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_WRITE_PROTECT));
  const IoResult read = Control(known, FSCTL_CREATE_OR_GET_OBJECT_ID, 64, false);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.data, made.data);
}

TEST_F(PosixDeviceIoOnNtfs3g, JunctionGivesItsRawReparseData) {
  const std::string junction = volume_.root() + "/junction";
  const std::string plain = volume_.root() + "/plain";
  ASSERT_EQ(mkdir(junction.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  WriteFile(volume_.root() + "/file", "f");
  const std::vector<uint8_t> bytes = JunctionBytes(u"\\??\\C:\\Daten", u"C:\\Daten");
  // ntfs-3g may answer EIO although the data was written; the read-back decides.
  lsetxattr(junction.c_str(), "system.ntfs_reparse_data", bytes.data(), bytes.size(), 0);
  // Remounting makes sure that the bytes read next come from the volume and not from something
  // kept in memory since they were set.
  ASSERT_TRUE(volume_.Remount(false));

  const IoResult r = Control(junction, FSCTL_GET_REPARSE_POINT, kReparseBufferSize);
  ASSERT_TRUE(r.ok) << r.error;
  // Compared byte for byte, terminators included: stored data is handed through as it is, unlike
  // the buffer made for a symbolic link, whose names stand without terminators.
  EXPECT_EQ(r.data, bytes);
  const ParsedReparse p = Parse(r.data);
  EXPECT_EQ(p.tag, IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(p.print, L"C:\\Daten");

  // 16 lies between the 8-byte header and the full 60 bytes, so the beginning is given together
  // with the error, as for symbolic links.
  const IoResult cut = Control(junction, FSCTL_GET_REPARSE_POINT, 16);
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.error, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(cut.data, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));

  for (const std::string& path : {plain, volume_.root() + "/file"}) {
    const IoResult none = Control(path, FSCTL_GET_REPARSE_POINT, kReparseBufferSize);
    EXPECT_FALSE(none.ok) << path;
    EXPECT_EQ(none.error, static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT)) << path;
  }

  // The volume's root is a mount point naming the image it was mounted from.
  const IoResult root = Control(volume_.root(), FSCTL_GET_REPARSE_POINT, kReparseBufferSize);
  ASSERT_TRUE(root.ok) << root.error;
  const ParsedReparse q = Parse(root.data);
  EXPECT_EQ(q.tag, IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(q.print, W(volume_.image()));
}

}  // namespace
