// What the tests of the POSIX layer need to lay out real entries: a temporary folder
// that goes away with everything in it, files of given content or size, extended
// attributes as ntfs-3g and the layer read them, and wide text from UTF-8.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "posix_ntfs_volume.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace posix_test_files_detail {

// The names in a folder, read through a descriptor of its own so that the caller's
// descriptor keeps no reading position. False when the folder cannot be read.
inline bool NamesIn(int folder, std::vector<std::string>* names) {
  const int copy = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    close(copy);
    return false;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(listing);
  return true;
}

// Removes root and everything below it. It holds one descriptor at a time (a test
// tree may be thousands of folders deep and beyond PATH_MAX), gives folders back
// their permissions before it goes into them (a test may have locked one with chmod
// 000), and goes into no other file system (a mount it was not told about stays, and
// the removal counts as failed). True when nothing is left.
inline bool RemoveTree(const std::string& root) {
  chmod(root.c_str(), 0700);
  int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return errno == ENOENT;
  std::set<ino_t> stuck;  // folders that would not empty: not gone into again
  bool removedAll = true;
  int depth = 0;
  for (;;) {
    struct stat here;
    bool failedHere = fstat(folder, &here) != 0;
    bool descended = false;
    std::vector<std::string> names;
    if (!NamesIn(folder, &names)) failedHere = true;
    for (const std::string& name : names) {
      struct stat entry;
      if (fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failedHere = true;
        continue;
      }
      if (!S_ISDIR(entry.st_mode)) {
        if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) failedHere = true;
        continue;
      }
      if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      // Only a folder that is merely not empty is gone into; a busy one is a mount.
      const bool notEmpty = errno == ENOTEMPTY || errno == EEXIST;
      if (!notEmpty || entry.st_dev != here.st_dev || stuck.count(entry.st_ino) != 0) {
        failedHere = true;
        continue;
      }
      fchmodat(folder, name.c_str(), 0700, 0);
      const int inner = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) {
        stuck.insert(entry.st_ino);
        failedHere = true;
        continue;
      }
      close(folder);
      folder = inner;
      ++depth;
      descended = true;
      break;
    }
    if (descended) continue;
    if (failedHere) {
      removedAll = false;
      stuck.insert(here.st_ino);
    }
    if (depth == 0) break;
    // Back up one level; the parent's next pass removes the folder just emptied.
    const int parent = openat(folder, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(folder);
    folder = parent;
    --depth;
    if (folder < 0) return false;
  }
  close(folder);
  return rmdir(root.c_str()) == 0 && removedAll;
}

}  // namespace posix_test_files_detail

// A fresh folder /tmp/PREFIX-XXXXXX, searchable by everybody (a test may reach into it
// as an unprivileged user), removed with all it holds. Mounts noted inside are
// detached first, the last noted first.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "dirometer-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      std::fprintf(stderr, "cannot make %s: %s\n", pattern.c_str(), std::strerror(errno));
      std::abort();
    }
    path_ = pattern;
    chmod(path_.c_str(), 0755);
  }
  ~TempFolder() {
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) umount2(mount->c_str(), MNT_DETACH);
    if (!posix_test_files_detail::RemoveTree(path_)) ADD_FAILURE() << "could not remove " << path_;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
  void NoteMount(const std::string& mount) { mounts_.push_back(mount); }

 private:
  std::string path_;
  std::vector<std::string> mounts_;
};

// UTF-8 (or any bytes) as the layer decodes names.
inline std::wstring Wide(const std::string& bytes) { return DecodeUtf8(bytes); }
inline std::wstring W(const std::string& bytes) { return Wide(bytes); }

// A 64-bit figure from the two halves Win32 gives it in.
inline uint64_t Size(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

// A file with exactly these bytes, made anew.
inline void WriteFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
    if (wrote <= 0) close(fd);
    ASSERT_GT(wrote, 0) << path << ": " << std::strerror(errno);
    done += static_cast<size_t>(wrote);
  }
  close(fd);
}

// A file of size bytes, each of them fill.
inline void WriteFile(const std::string& path, size_t size, char fill = 'q') {
  WriteFile(path, std::string(size, fill));
}

// A file of size bytes made anew in an open folder, reached without a path.
inline void WriteAt(int folder, const std::string& name, size_t size) {
  const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string bytes(size, 'L');
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The descriptor the next open gets: a handle that holds one moves it.
inline int LowestFreeDescriptor() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

// A handle opened for its attributes only, as the walk opens one.
inline HANDLE OpenForAttributes(const std::string& path, DWORD flags = 0) {
  return CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// An extended attribute on the entry itself (a link is not followed).
inline void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

// NTFS's own attribute bits on an ntfs-3g volume, which keeps them big-endian.
inline bool SetNtfsAttributes(const std::string& path, uint32_t attributes) {
  const unsigned char value[4] = {static_cast<unsigned char>(attributes >> 24),
                                  static_cast<unsigned char>(attributes >> 16),
                                  static_cast<unsigned char>(attributes >> 8), static_cast<unsigned char>(attributes)};
  return lsetxattr(path.c_str(), "system.ntfs_attrib_be", value, sizeof(value), 0) == 0;
}

// A fixture with a fresh ntfs-3g volume, mounted at volume_.root() inside folder_;
// its tests are skipped where no such volume can be made.
class OnNtfsVolume : public ::testing::Test {
 protected:
  explicit OnNtfsVolume(const std::string& prefix) : temp_(prefix) {}
  void SetUp() override {
    folder_ = temp_.path();
    ASSERT_FALSE(folder_.empty());
    const std::string reason = volume_.Create(folder_);
    if (!reason.empty()) GTEST_SKIP() << "no ntfs-3g volume: " << reason;
  }
  void TearDown() override { volume_.Unmount(); }
  TempFolder temp_;  // removed after the volume is unmounted
  std::string folder_;
  NtfsVolume volume_;
};
