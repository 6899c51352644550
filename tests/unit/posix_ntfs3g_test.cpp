// The recognition of ntfs-3g volumes on a real one: every call that asks about a volume
// names it by its mount, so that its answer is kept under one key, the volume's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "entry_facts.h"
#include "ntfs3g.h"
#include "posix_ntfs_volume.h"
#include "posix_test_files.h"
#include "win32_posix.h"

namespace {

class PosixNtfs3g : public OnNtfsVolume {
 protected:
  PosixNtfs3g() : OnNtfsVolume("dirometer_ntfs3g") {}
};

// A link that ntfs-3g made is a file on NTFS: opened, and its streams listed, by its path,
// each call asks whether the volume is ntfs-3g.
TEST_F(PosixNtfs3g, LinksByPathAskAboutTheVolumeByItsMount) {
  const std::string link = volume_.root() + "/link";
  WriteFile(volume_.root() + "/target", "data");
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  struct statx info;
  ASSERT_EQ(statx(AT_FDCWD, link.c_str(), AT_SYMLINK_NOFOLLOW, kEntryStatxMask, &info), 0);
  const MountKey volume = MountKeyOf(info);
  if (volume.idBits == 0) GTEST_SKIP() << "the kernel gives no mount id";
  MountKey deviceAlone;
  deviceAlone.device = volume.device;

  const HANDLE file = CreateFileW(W(link).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(file);
  WIN32_FIND_STREAM_DATA stream;
  const HANDLE streams = FindFirstStreamW(W(link).c_str(), FindStreamInfoStandard, &stream, 0);
  ASSERT_NE(streams, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_STREQ(stream.cStreamName, L"::$DATA");
  FindClose(streams);

  EXPECT_EQ(KnownNtfs3gVolume(volume), 1);
  // No answer kept for the device without its mount, which a later mount of the same
  // device number would inherit.
  EXPECT_EQ(KnownNtfs3gVolume(deviceAlone), -1);
}

}  // namespace
