/*
 * Checks the text helpers behind the console output: dotted and short size forms, lines built from
 * a format, system error messages and the escaping of control characters. The size tests
 * concentrate on values around and above 2^63, where a signed reading would turn negative. Wording
 * that depends on the system's language is taken from the platform at run time or checked by its
 * shape, so the tests hold on differently set up systems.
 */
#include <gtest/gtest.h>

#include <string>

#include "output/console_output.h"

namespace {

// The return value counts digits without the dots: 1000 becomes "1.000" and gives 4. Without a
// buffer the result is 0.
TEST(FormatDottedSizeTest, EveryUnsignedSizeIsPositive) {
  struct SizeCase {
    ULONGLONG value;
    const wchar_t* text;
    int digits;
  };
  const SizeCase cases[] = {
      {0, L"0", 1},
      {7, L"7", 1},
      {999, L"999", 3},
      {1000, L"1.000", 4},
      {1234567, L"1.234.567", 7},
      {4294967296ULL, L"4.294.967.296", 10},
      {9223372036854775807ULL, L"9.223.372.036.854.775.807", 19},
      {9223372036854775808ULL, L"9.223.372.036.854.775.808", 19},
      {~0ULL, L"18.446.744.073.709.551.615", 20},
  };
  for (const SizeCase& c : cases) {
    // The largest value needs 20 digits, 6 dots and the terminator, 27 characters in all.
    wchar_t out[28];
    EXPECT_EQ(c.digits, FormatDottedSize(c.value, out)) << c.value;
    EXPECT_EQ(std::wstring(c.text), std::wstring(out)) << c.value;
  }
  EXPECT_EQ(0, FormatDottedSize(1, nullptr));
}

// The unit that the platform's short form gives a size in EB, and its decimal separator.
std::wstring ExabyteUnit() {
  // 2^62 bytes are exactly 4 EB. What follows the last digit is the unit, together with any space
  // before it.
  wchar_t text[20];
  StrFormatByteSizeW(1LL << 62, text, 20);  // "4,00 EB" or the system's wording
  std::wstring s(text);
  return s.substr(s.find_last_of(L"0123456789") + 1);
}

wchar_t DecimalSeparator() {
  wchar_t text[20];
  // 1536 bytes are 1.5 KB, so one digit comes first and the separator is the second character.
  StrFormatByteSizeW(1536, text, 20);  // "1,50 KB"
  return text[1];
}

// The short form keeps three digits and cuts the rest instead of rounding: 2^63 - 1 gives 7.99 EB,
// not 8.00, and the largest value gives 15.9 EB.
TEST(FormatSizePairTest, BothHalvesComeFromTheSameUnsignedValue) {
  const std::wstring eb = ExabyteUnit();
  const std::wstring separator(1, DecimalSeparator());
  struct PairCase {
    ULONGLONG value;
    std::wstring shortForm;
    const wchar_t* dotted;
  };
  const PairCase cases[] = {
      {9223372036854775807ULL, L"7" + separator + L"99" + eb, L"9.223.372.036.854.775.807"},
      {9223372036854775808ULL, L"8" + separator + L"00" + eb, L"9.223.372.036.854.775.808"},
      {(1ULL << 63) + (1ULL << 62), L"12" + separator + L"0" + eb, L"13.835.058.055.282.163.712"},
      {~0ULL - 1, L"15" + separator + L"9" + eb, L"18.446.744.073.709.551.614"},
      {~0ULL, L"15" + separator + L"9" + eb, L"18.446.744.073.709.551.615"},
  };
  for (const PairCase& c : cases) {
    SizePair pair;
    FormatSizePair(c.value, &pair);
    EXPECT_EQ(c.shortForm, std::wstring(pair.shortForm)) << c.value;
    EXPECT_EQ(std::wstring(c.dotted), std::wstring(pair.dotted)) << c.value;
  }
  // Below 2^63 the short form is the platform's own.
  for (ULONGLONG value : {0ULL, 1023ULL, 123456789ULL, 1ULL << 62}) {
    SizePair pair;
    FormatSizePair(value, &pair);
    wchar_t own[20];
    // The platform function takes a signed size; these values are at most 2^62, so the cast
    // changes none of them.
    StrFormatByteSizeW(static_cast<LONGLONG>(value), own, 20);
    EXPECT_EQ(std::wstring(own), std::wstring(pair.shortForm)) << value;
  }
}

TEST(FormatLineTest, HasNoLengthLimit) {
  const std::wstring path(40000, L'p');
  EXPECT_EQ(L"*** " + path + L": x\n", FormatLine(L"*** %s: %s", path.c_str(), L"x\n"));
  // This count is above the signed range; read as an int it would print as -2.
  EXPECT_EQ(L"  + 4294967294 weitere Einträge\n", FormatLine(L"  + %u weitere Einträge\n", 4294967294u));
  EXPECT_EQ(L"\t-5 Dateien, 7 Ordner [0x0000abcd] 100%\n",
            FormatLine(L"\t%d Dateien, %d Ordner [0x%08lx] 100%%\n", -5, 7, static_cast<DWORD>(0xABCD)));
  EXPECT_EQ(L"", FormatLine(L""));
}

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
  // The line break lies beyond the prefix, so some message text stands between them.
  EXPECT_GT(first, std::string("*** C:\\Daten: ").size());
  std::string second = err.substr(first + 1);
  EXPECT_EQ(0u, second.find("*** C:\\Daten: "));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ('\n', second.back());
}

TEST(ReportSystemErrorTest, ALongPathKeepsItsMessageAndLineEnd) {
  const std::wstring path = L"C:\\" + std::wstring(2000, L'd');
  testing::internal::CaptureStderr();
  ReportSystemError(path.c_str(), ERROR_ACCESS_DENIED);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string start = "*** C:\\" + std::string(2000, 'd') + ": ";
  ASSERT_EQ(0u, err.find(start));
  // The message follows the path, then the line ends, once.
  EXPECT_GT(err.size(), start.size() + 2);
  EXPECT_EQ('\n', err.back());
  // The first line break is also the last character, so a break at the end of the system's own
  // text must not come through as a second one.
  EXPECT_EQ(err.size() - 1, err.find('\n'));
}

// Controls with a letter escape use it, other ASCII controls become three octal digits. Those from
// 0x80 to 0x9f appear as their two UTF-8 bytes: 0x9b is C2 9B, hence \302\233. Backslashes and
// 0xa0 stay as they are.
TEST(EscapeControlCharactersTest, ShowsEveryControlCharacterAndKeepsTheRest) {
  const struct {
    std::wstring text;
    std::wstring shown;
  } cases[] = {
      {L"C:\\Daten\\ä b.txt", L"C:\\Daten\\ä b.txt"},
      {L"a\x1b[2Jb", L"a\\033[2Jb"},
      {L"\a\b\t\n\v\f\r", L"\\a\\b\\t\\n\\v\\f\\r"},
      {std::wstring(L"x\0y", 3), L"x\\000y"},
      {L"\x7f\x80\x9b\x9f\xa0", L"\\177\\302\\200\\302\\233\\302\\237\xa0"},
      {L"\x1f ~", L"\\037 ~"},
  };
  for (const auto& c : cases) {
    // The length is passed along because one text has a null character in its middle.
    EXPECT_EQ(c.shown, EscapeControlCharacters(c.text.data(), c.text.size()));
  }
}

}  // namespace
