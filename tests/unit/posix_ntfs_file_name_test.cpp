/*
 * Builds $FILE_NAME values with FileNameValue and parses them back, checking the fields one by one
 * and then that a value cut in its header or its name is refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ntfs_file_name.h"
#include "posix_ntfs_structures.h"

namespace {

TEST(NtfsFileNameTest, FieldsOfTheValue) {
  const std::vector<uint8_t> value = FileNameValue(1, u"Gr\u00fc\u00dfe.txt", 0x0003000000000123ULL, 5000);
  NtfsFileName name;
  ASSERT_TRUE(ParseNtfsFileName(value.data(), value.size(), &name));
  // The upper 16 bits (3) are the sequence number and the lower 48 (0x123) the record; both must
  // survive.
  EXPECT_EQ(0x0003000000000123ULL, name.parent);
  EXPECT_EQ(0x01D0000000000000ULL, name.creationTime);
  EXPECT_EQ(0x01D0000000000001ULL, name.writeTime);
  EXPECT_EQ(0x01D0000000000002ULL, name.changeTime);
  EXPECT_EQ(0x01D0000000000003ULL, name.accessTime);
  // 5000 bytes rounded up to whole 4096-byte units.
  EXPECT_EQ(8192u, name.allocatedSize);
  EXPECT_EQ(5000u, name.dataSize);
  EXPECT_EQ(0x20u, name.attributes);
  EXPECT_EQ(1u, name.nameSpace);
  EXPECT_EQ(u"Gr\u00fc\u00dfe.txt", name.name);
}

TEST(NtfsFileNameTest, ValuesTooShort) {
  const std::vector<uint8_t> value = FileNameValue(0, u"abc");
  NtfsFileName name;
  // The name starts at 0x42, so 0x41 bytes lack the last header byte.
  EXPECT_FALSE(ParseNtfsFileName(value.data(), 0x41, &name));               // header cut
  EXPECT_FALSE(ParseNtfsFileName(value.data(), value.size() - 1, &name));  // name cut
  EXPECT_TRUE(ParseNtfsFileName(value.data(), value.size(), &name));
}

}  // namespace
