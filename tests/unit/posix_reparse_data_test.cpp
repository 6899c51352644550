// The reparse buffers and object ids that the layer builds from POSIX facts: their layout,
// names shortened to fit, and object ids from device and inode numbers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "posix_buffer_readers.h"
#include "reparse_data.h"
#include "win32_posix.h"

namespace {

TEST(PosixReparseBuilders, SymlinkBufferLayout) {
  const std::wstring target = L"a\x1F600";
  const std::vector<uint8_t> d = BuildSymlinkReparseData(target, target, 1);
  // 20 header bytes, then twice 3 UTF-16 units.
  ASSERT_EQ(d.size(), 32u);
  EXPECT_EQ(U32(d, 0), IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(U16(d, 4), 24);
  EXPECT_EQ(U16(d, 8), 0);
  EXPECT_EQ(U16(d, 10), 6);
  EXPECT_EQ(U16(d, 12), 6);
  EXPECT_EQ(U16(d, 14), 6);
  EXPECT_EQ(U32(d, 16), 1u);
  EXPECT_EQ(U16(d, 20), 'a');
  EXPECT_EQ(U16(d, 22), 0xD83D);
  EXPECT_EQ(U16(d, 24), 0xDE00);
  EXPECT_EQ(U16(d, 26), 'a');
}

TEST(PosixReparseBuilders, MountPointBufferLayoutAndLongNames) {
  const std::vector<uint8_t> d = BuildMountPointReparseData(L"\\??\\C:\\Data", L"C:\\Data");
  const ParsedReparse p = Parse(d);
  EXPECT_EQ(p.tag, IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(p.substitute, L"\\??\\C:\\Data");
  EXPECT_EQ(p.print, L"C:\\Data");
  EXPECT_EQ(U16(d, 8), 0);
  EXPECT_EQ(U16(d, 12), 2 * 11 + 2);  // behind the substitute name and its zero unit
  EXPECT_EQ(U16(d, 16 + 2 * 11), 0);
  EXPECT_EQ(U16(d, d.size() - 2), 0);

  // Names of thousands of characters are shortened alike, never beyond the limit,
  // never inside a surrogate pair.
  std::wstring longName;
  for (int i = 0; i < 5000; ++i) longName += (i % 2) ? L'x' : static_cast<wchar_t>(0x1F600);
  for (const std::vector<uint8_t>& big :
       {BuildMountPointReparseData(longName, longName), BuildSymlinkReparseData(longName, longName, 0)}) {
    EXPECT_LE(big.size(), static_cast<size_t>(MAXIMUM_REPARSE_DATA_BUFFER_SIZE));
    EXPECT_GT(big.size(), static_cast<size_t>(MAXIMUM_REPARSE_DATA_BUFFER_SIZE) - 64);
    const ParsedReparse q = Parse(big);
    EXPECT_EQ(q.substitute, q.print);
    EXPECT_EQ(longName.compare(0, q.print.size(), q.print), 0);
    for (wchar_t c : q.print) EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF);
  }
}

TEST(PosixReparseBuilders, ObjectIdIsDeviceThenInodeBigEndian) {
  const std::array<uint8_t, 16> id = ObjectIdFromDevIno(0x0102030405060708ull, 0x1112131415161718ull);
  const std::array<uint8_t, 16> expected = {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(id, expected);
  // Byte order gives volume first, then inode: a smaller device sorts first.
  EXPECT_LT(std::memcmp(ObjectIdFromDevIno(1, 0xFFFFFFFF).data(), ObjectIdFromDevIno(2, 0).data(), 16), 0);
  EXPECT_LT(std::memcmp(ObjectIdFromDevIno(5, 0xFF).data(), ObjectIdFromDevIno(5, 0x100).data(), 16), 0);
}

}  // namespace
