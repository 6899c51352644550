// UTF-16 of the layer: surrogate pairs and lone surrogates both ways.
#include <gtest/gtest.h>

#include <string>

#include "utf16.h"

namespace {

TEST(PosixUtf16, SurrogatePairsAndLoneSurrogatesRoundTrip) {
  const std::wstring texts[] = {
      L"", L"::$DATA", std::wstring(1, static_cast<wchar_t>(0x1F600)), std::wstring(1, static_cast<wchar_t>(0x10FFFF)),
      std::wstring(1, static_cast<wchar_t>(0x10000)), L"\xDCFF\xDC80x", std::wstring(1, static_cast<wchar_t>(0xD800)),
      std::wstring(1, static_cast<wchar_t>(0xDBFF)) + L"a", L"\xFFFF\xF03A",
  };
  for (const std::wstring& text : texts) {
    const std::u16string units = ToUtf16(text);
    EXPECT_EQ(FromUtf16(units.data(), units.size()), text);
  }
  const std::u16string pair = ToUtf16(std::wstring(1, static_cast<wchar_t>(0x1F600)));
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0], 0xD83D);
  EXPECT_EQ(pair[1], 0xDE00);
  const std::u16string top = ToUtf16(std::wstring(1, static_cast<wchar_t>(0x10FFFF)));
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0], 0xDBFF);
  EXPECT_EQ(top[1], 0xDFFF);
  // A high surrogate at the end or before a non-surrogate stays a unit of its own.
  const char16_t lone[] = {0xD83D, u'a', 0xD83D};
  EXPECT_EQ(FromUtf16(lone, 3), (std::wstring{static_cast<wchar_t>(0xD83D), L'a', static_cast<wchar_t>(0xD83D)}));
  EXPECT_EQ(FromUtf16(nullptr, 5), L"");
}

}  // namespace
