#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "app/console_output.h"

namespace {

struct DottedCase {
  long long value;
  const wchar_t* text;
  int digits;
};

TEST(FormatDottedNumberTest, GroupsDigitsInThrees) {
  const DottedCase cases[] = {
      {0, L"0", 1},
      {7, L"7", 1},
      {999, L"999", 3},
      {1000, L"1.000", 4},
      {1234567, L"1.234.567", 7},
      {4294967296LL, L"4.294.967.296", 10},
      {LLONG_MAX, L"9.223.372.036.854.775.807", 19},
      {-1234, L"-1.234", 4},
      {LLONG_MIN, L"-9.223.372.036.854.775.808", 19},
  };
  for (const DottedCase& c : cases) {
    wchar_t out[28];
    int digits = FormatDottedNumber(c.value, out);
    EXPECT_EQ(std::wstring(c.text), std::wstring(out)) << c.value;
    EXPECT_EQ(c.digits, digits) << c.value;
  }
}

TEST(FormatDottedNumberTest, NullBufferWritesNothing) { EXPECT_EQ(0, FormatDottedNumber(1234, nullptr)); }

TEST(ReportSystemErrorTest, PrintsPathAndAWholeLineOnStandardError) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ReportSystemError(L"C:\\Daten", ERROR_ACCESS_DENIED);
  ReportSystemError(L"C:\\Daten", 0x7FFFFFF0);  // a code without a system text
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.empty());
  size_t first = err.find('\n');
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(0u, err.find("*** C:\\Daten: "));
  EXPECT_GT(first, std::string("*** C:\\Daten: ").size());
  std::string second = err.substr(first + 1);
  EXPECT_EQ(0u, second.find("*** C:\\Daten: "));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ('\n', second.back());
}

}  // namespace
