// The volume model's lookups on a real volume: references with the wrong sequence
// number, records not in use, files asked for children. The facts themselves are
// compared with ntfsinfo by tests/e2e/test_ntfs_volume_model.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "ntfs_volume_model.h"
#include "posix_ntfs_volume.h"
#include "posix_test_files.h"

namespace {

constexpr uint64_t kRoot = 5;

class NtfsVolumeModelTest : public OnNtfsVolume {
 protected:
  NtfsVolumeModelTest() : OnNtfsVolume("dirometer_volume_model") {}

  void Open() {
    volume_.Unmount();
    const int fd = open(volume_.image().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, NtfsVolumeModel::Open(fd, &model_));
    close(fd);
  }

  // The reference the root folder's index gives for a name.
  uint64_t ChildReference(const std::u16string& name) {
    size_t count = 0;
    EXPECT_EQ(0, model_->Children(kRoot, &count));
    for (size_t i = 0; i < count; ++i) {
      const NtfsVolumeModel::Child child = model_->ChildOf(kRoot, i);
      if (child.name.ToUtf16() == name) return child.reference;
    }
    ADD_FAILURE() << "not listed";
    return 0;
  }

  std::unique_ptr<NtfsVolumeModel> model_;
};

TEST_F(NtfsVolumeModelTest, LookupsByReference) {
  WriteFile(volume_ / "datei.txt", 10);
  ASSERT_EQ(0, mkdir((volume_ / "ordner").c_str(), 0755));
  WriteFile(volume_ / "weg.txt", 10);
  struct stat st, gone;
  ASSERT_EQ(0, stat((volume_ / "datei.txt").c_str(), &st));
  ASSERT_EQ(0, stat((volume_ / "weg.txt").c_str(), &gone));
  ASSERT_EQ(0, unlink((volume_ / "weg.txt").c_str()));
  Open();
  const uint64_t file = ChildReference(u"datei.txt");
  ASSERT_EQ(st.st_ino, file & 0xFFFFFFFFFFFFULL);  // ntfs-3g's inode is the record number
  const uint64_t sequence = file >> 48;
  ASSERT_NE(0u, sequence);

  NtfsVolumeModel::Entry entry;
  EXPECT_EQ(0, model_->Look(file, &entry));
  EXPECT_FALSE(entry.folder);
  EXPECT_EQ(0, model_->Look(st.st_ino, &entry)) << "a reference without a sequence number is not checked";
  EXPECT_EQ(ESTALE, model_->Look(file + (uint64_t(1) << 48), &entry)) << "the record was reused since";
  EXPECT_EQ(ENOENT, model_->Look(model_->records() + 10, &entry));
  EXPECT_EQ(ENOENT, model_->Look(gone.st_ino, &entry)) << "the record of a removed file is not in use";
  size_t count = 99;
  EXPECT_EQ(ENOTDIR, model_->Children(file, &count));
  EXPECT_EQ(0, model_->Children(ChildReference(u"ordner"), &count));
  EXPECT_EQ(0u, count);
}

}  // namespace
