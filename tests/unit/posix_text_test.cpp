// The text calls of the layer (text.cpp): WideCharToMultiByte, MultiByteToWideChar, CharLowerW.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "posix_text_values.h"
#include "win32_posix.h"

namespace {

// ---- WideCharToMultiByte ----

TEST(PosixWideToMultiByte, MeasuresThenConvertsToUtf8WithTheTerminator) {
  // One character for each encoded length, and an escaped byte: 1 + 2 + 2 + 1 + 3 + 4 + 1 is 14
  // bytes, so the measuring call must answer 15 with the terminator.
  const std::wstring text = Wide({L'G', 0xF6, 0xDF, L'e', 0x65E5, 0x1F600, 0xDCFF});
  // The literal is split before the e because a hex escape takes in every hex digit that follows
  // it.
  const std::string bytes = "G\xC3\xB6\xC3\x9F" "e\xE6\x97\xA5\xF0\x9F\x98\x80\xFF";
  for (UINT codePage : {static_cast<UINT>(CP_OEMCP), static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
    const int needed = WideCharToMultiByte(codePage, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(needed, static_cast<int>(bytes.size() + 1));
    // The extra '#' behind the measured size shows whether the call writes too far.
    std::vector<char> out(static_cast<size_t>(needed) + 1, '#');
    // Starts as TRUE so that the check below proves the call has set it to FALSE.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, text.c_str(), -1, out.data(), needed, nullptr, &usedDefault), needed);
    EXPECT_EQ(std::string(out.data()), bytes);
    EXPECT_EQ(out[static_cast<size_t>(needed)], '#');
    EXPECT_FALSE(usedDefault);
  }
  // A counted source has no terminator; a buffer one byte short gets nothing.
  char out[8] = "#######";
  // Two bytes for the letter and one for x make 3; the fourth place keeps its '#', as no
  // terminator is written.
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"\u00e4x", 2, out, 8, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(out, 4), "\xC3\xA4x#");
  // Cleared first, so that the error read below must come from this call. With the terminator the
  // text needs 4 bytes and the buffer offers 3.
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"\u00e4x", -1, out, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(WideCharToMultiByte(932, 0, L"x", -1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- MultiByteToWideChar ----

TEST(PosixMultiByteToWide, MeasuresThenDecodesUtf8AndGivesBackWhatWideCharToMultiByteMade) {
  // Valid UTF-8, then bytes that are none (a lone continuation byte, a cut sequence).
  const std::string bytes = "G\xC3\xB6" "e\xF0\x9F\x98\x80\xFF\x80\xE6\x97";
  // The invalid bytes come out as one escape each, which makes 8 characters, or 9 with the
  // terminator.
  const std::wstring text = Wide({L'G', 0xF6, L'e', 0x1F600, 0xDCFF, 0xDC80, 0xDCE6, 0xDC97});
  const int needed = MultiByteToWideChar(CP_UTF8, 0, bytes.c_str(), -1, nullptr, 0);
  EXPECT_EQ(needed, static_cast<int>(text.size() + 1));
  std::vector<wchar_t> out(static_cast<size_t>(needed) + 1, L'#');
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bytes.c_str(), -1, out.data(), needed), needed);
  EXPECT_EQ(std::wstring(out.data()), text);
  EXPECT_EQ(out[static_cast<size_t>(needed)], L'#');
  // Has room for exactly the 12 original bytes and the terminator, so a conversion back that grew
  // would fail.
  std::vector<char> back(bytes.size() + 1);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, out.data(), -1, back.data(), static_cast<int>(back.size()), nullptr,
                                nullptr),
            static_cast<int>(back.size()));
  EXPECT_EQ(std::string(back.data()), bytes);
  // A counted source has no terminator; a buffer one short gets nothing.
  wchar_t two[3] = {L'#', L'#', L'#'};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA4x", 3, two, 3), 2);
  EXPECT_EQ(std::wstring(two, 3), Wide({0xE4, L'x', L'#'}));
  SetLastError(0);
  // The source now includes its terminator and needs 3 places, one more than the 2 offered.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA4x", -1, two, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(932, 0, "x", -1, two, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- CharLowerW and the OEM code page ----

TEST(PosixCase, LowersEuropeanLettersInPlace) {
  struct Row {
    std::wstring in;
    std::wstring out;
  };
  // Adding 0x20 to the whole Latin-1 range would be wrong: it would turn × (0xD7) into ÷ (0xF7).
  // Escaped bytes must stay too: 0xDCC4 ends in the value of Ä and 0xDC41 in that of A, but
  // lowering them would change the bytes of a name.
  const std::vector<Row> rows = {
      {L"-LA", L"-la"},
      {L"S:3", L"s:3"},
      {L"ÄÖÜ ÀÉÎ Ñ Ø Þ", L"äöü àéî ñ ø þ"},
      {L"ß × ÷ ÿ", L"ß × ÷ ÿ"},
      {L"Ÿ", L"ÿ"},
      {L"ŁŚŻĆŃ ĞŠŽ Œ", L"łśżćń ğšž œ"},
      {L"ΑΒΓΩ Ά", L"αβγω ά"},
      {L"ДЖЯ ЁЇ", L"джя ёї"},
      {Wide({0xDCC4, 0xDCD6, 0xDC41, 'A'}), Wide({0xDCC4, 0xDCD6, 0xDC41, 'a'})},
  };
  for (const Row& row : rows) {
    // CharLowerW changes the text in place and stops at the terminator, so it gets a writable copy
    // that ends in one.
    std::vector<wchar_t> text(row.in.begin(), row.in.end());
    text.push_back(L'\0');
    EXPECT_EQ(CharLowerW(text.data()), text.data());
    EXPECT_EQ(std::wstring(text.data()), row.out);
  }
  // Win32 also accepts a single character in place of the pointer and returns the lowered one the
  // same way.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(CharLowerW(reinterpret_cast<LPWSTR>(uintptr_t{L'Q'}))), uintptr_t{L'q'});
}

TEST(PosixCase, OemCodePageWritesUtf8AndKeepsEscapedBytes) {
  // Two surrogate values with different results: 0xDCFF is an escaped byte and gives FF, while
  // 0xD800 stands for nothing and gives '?'.
  const std::wstring text = Wide({'a', 0xE4, 0xDCFF, 0x1F600, 0xD800, '\n'});
  std::vector<char> out(text.size() * 4 + 1 + 4, '#');
  const std::string expected = Bytes({'a', 0xC3, 0xA4, 0xFF, 0xF0, 0x9F, 0x98, 0x80, '?', '\n'});
  ASSERT_EQ(WideCharToMultiByte(CP_OEMCP, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()), nullptr,
                                nullptr),
            static_cast<int>(expected.size() + 1));
  EXPECT_EQ(std::string(out.data()), expected);
  // The text takes 10 bytes and the terminator the eleventh, so index 11 must be untouched
  // although the buffer is larger.
  EXPECT_EQ(out[expected.size() + 1], '#');
  // No wchar_t takes more than four bytes: the worst case fills four per character and the terminator.
  const std::wstring widest(50, static_cast<wchar_t>(0x10FFFF));
  std::vector<char> full(widest.size() * 4 + 1);
  ASSERT_EQ(WideCharToMultiByte(CP_OEMCP, 0, widest.c_str(), -1, full.data(), static_cast<int>(full.size()), nullptr,
                                nullptr),
            static_cast<int>(full.size()));
  // All 200 bytes come before the first zero, so the exactly sized buffer of 201 was filled
  // without a gap.
  EXPECT_EQ(std::strlen(full.data()), widest.size() * 4);
}

}  // namespace
