// wsprintfW and wvsprintfW with the meaning of their conversions on Windows.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "posix_text_values.h"
#include "win32_posix.h"

namespace {

// Hands its arguments to wvsprintfW and returns the text as a string of its own. All calls share
// the static buffer, so a result has to be copied out before the next call overwrites it; that
// lets a table hold many results at once.
std::wstring Fmt(const wchar_t* format, ...) {
  static std::vector<wchar_t> buffer(200000);
  std::fill(buffer.begin(), buffer.end(), L'#');
  va_list args;
  va_start(args, format);
  const int n = wvsprintfW(buffer.data(), format, args);
  va_end(args);
  // The return value must count the characters without the terminator: for "ab" it is 2, the zero
  // is at index 2 and index 3 must still hold the '#' of the fill.
  EXPECT_EQ(static_cast<size_t>(n), std::wcslen(buffer.data())) << format;
  EXPECT_EQ(buffer[static_cast<size_t>(n) + 1], L'#') << format;  // nothing written past the terminator
  return std::wstring(buffer.data(), static_cast<size_t>(n));
}

// %s takes wide text and %S narrow text. %ld, %lu and %lx take 32-bit values, since long has 32
// bits on Windows but 64 on 64-bit Linux. An unknown conversion is copied and uses up no argument,
// so in "%q %d" the 5 goes to %d.
TEST(PosixFormat, ConversionsHaveWindowsMeaning) {
  // No zero ends this array, so %.3s must stop at its precision without looking for a terminator.
  const wchar_t unterminated[3] = {L'x', L'y', L'z'};
  const wchar_t* nullText = nullptr;
  struct Row {
    std::wstring got;
    std::wstring want;
  };
  const std::vector<Row> rows = {
      {Fmt(L"*** %s: %s", L"/tmp/ä", L"Fehler\n"), L"*** /tmp/ä: Fehler\n"},
      {Fmt(L"[%s]", nullText), L"[(null)]"},
      {Fmt(L"[%-5s]", L"ab"), L"[ab   ]"},
      {Fmt(L"[%5s]", L"ab"), L"[   ab]"},
      {Fmt(L"[%.2s]", L"abcdef"), L"[ab]"},
      {Fmt(L"[%.3s]", unterminated), L"[xyz]"},
      {Fmt(L"[%-8.3s]", L"abcdef"), L"[abc     ]"},
      {Fmt(L"%c\r", L'\\'), L"\\\r"},
      {Fmt(L"%c%c", L'ä', 0x1F600), Wide({0xE4, 0x1F600})},
      {Fmt(L"[%3c]", L'x'), L"[  x]"},
      {Fmt(L"%d %i", -42, 7), L"-42 7"},
      {Fmt(L"%d", INT32_MIN), L"-2147483648"},
      {Fmt(L"%u", 4294967295u), L"4294967295"},
      {Fmt(L"%x %X", 255u, 255u), L"ff FF"},
      {Fmt(L"%08lx", 0xABCDu), L"0000abcd"},
      {Fmt(L"%08lX", 0xA0000003u), L"A0000003"},
      {Fmt(L"%lu %ld", 4000000000u, -5), L"4000000000 -5"},
      {Fmt(L"[%05d]", -42), L"[-0042]"},
      {Fmt(L"[%-6d]", 42), L"[42    ]"},
      {Fmt(L"[%-06d]", 42), L"[42    ]"},
      {Fmt(L"[%6d]", 42), L"[    42]"},
      {Fmt(L"[%.5d]", 42), L"[00042]"},
      {Fmt(L"%#x", 255u), L"0xff"},
      {Fmt(L"%I64d", INT64_MIN), L"-9223372036854775808"},
      {Fmt(L"%I64u", UINT64_MAX), L"18446744073709551615"},
      {Fmt(L"%I64x", uint64_t{0x1122334455667788}), L"1122334455667788"},
      {Fmt(L"%I64u/%d", uint64_t{1} << 40, 3), L"1099511627776/3"},
      {Fmt(L"100%% sicher"), L"100% sicher"},
      {Fmt(L"%q %d", 5), L"%q 5"},
      {Fmt(L"ende %"), L"ende %"},
      {Fmt(L"%S", "\xC3\xA9\xFF"), Wide({0xE9, 0xDCFF})},
      {Fmt(L"%d Dateien, %d Ordner", 1, 2), L"1 Dateien, 2 Ordner"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want);
}

TEST(PosixFormat, HasNoLengthLimit) {
  // The whole line comes to 4 + 40000 + 2 + 2 = 40008 characters, which fits the 200000 of Fmt's
  // buffer.
  const std::wstring path(40000, L'p');
  const std::wstring line = Fmt(L"*** %s: %s", path.c_str(), L"x\n");
  EXPECT_EQ(line, L"*** " + path + L": x\n");
  wchar_t small[32];
  EXPECT_EQ(wsprintfW(small, L"%s|%d", L"ab", 12), 5);
  EXPECT_STREQ(small, L"ab|12");
}

}  // namespace
