// UTF-16LE names in byte records as wchar_t text: pairs combined where wchar_t is 32-bit,
// lone surrogates kept, the zero unit and the capacity obeyed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "streams/utf16le.h"

namespace {

std::vector<uint8_t> Bytes(const std::vector<uint16_t>& units) {
  std::vector<uint8_t> bytes;
  for (uint16_t unit : units) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

std::wstring Decode(const std::vector<uint16_t>& units, size_t capacity = 64, bool stopAtZero = true) {
  const std::vector<uint8_t> bytes = Bytes(units);
  std::vector<wchar_t> out(capacity + 1, L'#');
  const size_t written = DecodeUtf16Le(bytes.data(), units.size(), out.data(), capacity, stopAtZero);
  EXPECT_EQ(out[capacity], L'#');
  if (capacity == 0) return std::wstring();
  EXPECT_EQ(out[written], L'\0');
  return std::wstring(out.data(), written);
}

std::wstring Units(const std::vector<uint32_t>& values) {
  std::wstring text;
  for (uint32_t value : values) text.push_back(static_cast<wchar_t>(value));
  return text;
}

TEST(Utf16Le, PairsMakeOneCharacterWhereWcharTHoldsIt) {
  const bool wide = sizeof(wchar_t) == 4;
  struct Row {
    std::vector<uint16_t> in;
    std::wstring out;
  };
  const std::vector<Row> rows = {
      {{u'a', u'b'}, L"ab"},
      {{0xD83D, 0xDE00}, wide ? Units({0x1F600}) : Units({0xD83D, 0xDE00})},
      {{0xDBFF, 0xDFFF, u'x'}, wide ? Units({0x10FFFF, u'x'}) : Units({0xDBFF, 0xDFFF, u'x'})},
      {{0xD800, 0xDC00}, wide ? Units({0x10000}) : Units({0xD800, 0xDC00})},
      // Lone surrogates stay as they are: a high one at the end or before no low one, a low one alone.
      {{u'a', 0xD83D}, Units({u'a', 0xD83D})},
      {{0xD83D, u'a'}, Units({0xD83D, u'a'})},
      {{0xDE00, 0xD83D}, Units({0xDE00, 0xD83D})},
      {{0xD83D, 0xD83D, 0xDE00}, wide ? Units({0xD83D, 0x1F600}) : Units({0xD83D, 0xD83D, 0xDE00})},
      {{u'a', 0, u'b'}, L"a"},
  };
  for (const Row& row : rows) EXPECT_EQ(Decode(row.in), row.out) << row.in.size();
}

TEST(Utf16Le, StopsAtTheCapacityOrGoesOnPastAZeroWhenAsked) {
  EXPECT_EQ(Decode({u'a', u'b', u'c'}, 3), L"ab");
  EXPECT_EQ(Decode({u'a', u'b'}, 0), L"");
  EXPECT_EQ(Decode({u'a', 0, u'b'}, 64, false), Units({u'a', 0, u'b'}));
}

}  // namespace
