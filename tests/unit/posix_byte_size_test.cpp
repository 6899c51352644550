// StrFormatByteSizeW: the rows of its table and a small capacity.
#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "win32_posix.h"

namespace {

TEST(PosixByteSize, EveryRowOfTheTable) {
  struct Row {
    uint64_t bytes;
    const wchar_t* text;
  };
  // Three digits are kept and the rest is cut, not rounded: 2047 bytes are 1.999 KB and read 1,99.
  // Plain bytes run up to 1023, but 1000 KB already move to the next unit, so 1024000 gives 0,97
  // MB.
  const std::vector<Row> rows = {
      {0, L"0 Bytes"},
      {1000, L"1000 Bytes"},
      {1023, L"1023 Bytes"},
      {1024, L"1,00 KB"},
      {2047, L"1,99 KB"},
      {10239, L"9,99 KB"},
      {10240, L"10,0 KB"},
      {102399, L"99,9 KB"},
      {102400, L"100 KB"},
      {1023999, L"999 KB"},
      {1024000, L"0,97 MB"},
      {1048575, L"0,99 MB"},
      {1048576, L"1,00 MB"},
      {123456789, L"117 MB"},
      {uint64_t{1} << 30, L"1,00 GB"},
      {uint64_t{1} << 40, L"1,00 TB"},
      {uint64_t{1} << 50, L"1,00 PB"},
      {(uint64_t{1} << 63) - 1, L"7,99 EB"},
      // Beyond the table: sizes of 2^63 and more arrive as negative LONGLONG values.
      {uint64_t{1} << 63, L"8,00 EB"},
      {UINT64_MAX, L"15,9 EB"},
      {(uint64_t{1} << 60) - 1, L"0,99 EB"},
  };
  for (const Row& row : rows) {
    // One place more than the capacity passed below, so a # still in buffer[20] shows that nothing
    // went past it.
    wchar_t buffer[21];
    std::wmemset(buffer, L'#', 21);
    EXPECT_EQ(StrFormatByteSizeW(static_cast<LONGLONG>(row.bytes), buffer, 20), buffer);
    EXPECT_STREQ(buffer, row.text) << row.bytes;
    EXPECT_EQ(buffer[20], L'#');
  }
}

TEST(PosixByteSize, SmallCapacityIsCutAndTerminated) {
  wchar_t buffer[8];
  std::wmemset(buffer, L'#', 8);
  // The capacity counts the terminator: 4 places hold 1,0 and the null, and the rest of 1,00 KB is
  // cut.
  EXPECT_EQ(StrFormatByteSizeW(1024, buffer, 4), buffer);
  EXPECT_STREQ(buffer, L"1,0");
  EXPECT_EQ(buffer[4], L'#');
  std::wmemset(buffer, L'#', 8);
  // With no capacity there is no place even for the terminator, so the buffer stays untouched.
  StrFormatByteSizeW(1024, buffer, 0);
  EXPECT_EQ(buffer[0], L'#');
}

}  // namespace
