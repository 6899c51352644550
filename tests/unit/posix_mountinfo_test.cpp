// The lines of /proc/self/mountinfo read as text: a mount by its id or device, its
// fields with their octal escapes resolved.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mountinfo.h"

namespace {

// Each row looks one mount up in the same text, by id or, when the id is 0, by device numbers; the
// later checks cover a whole entry and the escapes alone.
TEST(PosixMountinfo, SourceByIdOrDeviceWithEscapes) {
  // The line with too few fields stands in the middle, so the row for id 40 passes only if the
  // lookup carries on past it.
  const std::string text =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "35 22 0:31 / /mnt/my\\040disk rw shared:9 master:2 - tmpfs my\\040tmp\\134fs rw,size=4k\n"
      "short line\n"
      "40 22 0:50 / /proc rw - proc proc rw\n"
      "41 22 259:2 /sub /bind rw - ext4 /dev/nvme0n1p2 rw\n";
  // A non-zero id decides alone: 40 is found although 9:9 is not its device, and 99 fails although
  // 0:31 exists.
  const struct {
    uint64_t id;
    unsigned major, minor;
    bool found;
    std::string source;
  } cases[] = {
      {22, 0, 0, true, "/dev/nvme0n1p2"}, {35, 0, 0, true, "my tmp\\fs"}, {40, 9, 9, true, "proc"},
      {99, 0, 31, false, ""},            {0, 0, 31, true, "my tmp\\fs"},  {0, 259, 2, true, "/dev/nvme0n1p2"},
      {0, 1, 1, false, ""},
  };
  for (const auto& c : cases) {
    std::string source = "unchanged";
    EXPECT_EQ(FindMountSource(text, c.id, c.major, c.minor, &source), c.found) << c.id;
    if (c.found) {
      EXPECT_EQ(source, c.source) << c.id;
    }
  }
  // The whole entry: type, source and the superblock's options.
  MountEntry entry;
  ASSERT_TRUE(FindMount(text, 0, 0, 31, &entry));
  EXPECT_EQ("tmpfs", entry.fsType);
  EXPECT_EQ("my tmp\\fs", entry.source);
  EXPECT_EQ("rw,size=4k", entry.superOptions);
  // Three octal digits give one byte: \040 is 32, a space, and \134 is 92, the backslash itself.
  EXPECT_EQ(UnescapeMountField("a\\040b\\011c\\012d\\134"), "a b\tc\nd\\");
  EXPECT_EQ(UnescapeMountField("trail\\04"), "trail\\04");
  // 9 is no octal digit and the last backslash has nothing after it, so both stay as written.
  EXPECT_EQ(UnescapeMountField("bad\\999x\\"), "bad\\999x\\");
}

TEST(PosixMountinfo, FindsTheMountOfATypeByAnOptionOfItsSuperblock) {
  const std::string text =
      "30 25 0:26 / /sys/fs/cgroup/cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpuacct\n"
      "31 25 0:27 / /sys/fs/cgroup/cpu\\040x rw,relatime shared:10 - cgroup cgroup rw,cpu,cpuacct\n"
      "32 25 0:28 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  MountEntry entry;
  // The option must match whole: the first line holds only "cpuacct", which merely begins with
  // "cpu", so the second line is the answer.
  ASSERT_TRUE(FindMountOfType(text, "cgroup", "cpu", &entry));
  EXPECT_EQ("/sys/fs/cgroup/cpu x", entry.mountPoint);
  // An empty option accepts a mount by its type alone, and "cgroup" lines do not count as
  // "cgroup2".
  ASSERT_TRUE(FindMountOfType(text, "cgroup2", "", &entry));
  EXPECT_EQ("/sys/fs/cgroup/unified", entry.mountPoint);
  EXPECT_FALSE(FindMountOfType(text, "cgroup", "memory", &entry));
  EXPECT_FALSE(FindMountOfType(text, "tmpfs", "", &entry));
}

}  // namespace
