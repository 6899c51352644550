#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ntfs_upcase.h"

namespace {

// A table as mkntfs writes it for these letters: ASCII and a few Latin-1 ones upper-cased.
std::vector<uint8_t> TableBytes() {
  std::vector<uint8_t> bytes(2 * kNtfsUpcaseUnits);
  for (size_t unit = 0; unit < kNtfsUpcaseUnits; ++unit) {
    size_t upper = unit;
    if ((unit >= 'a' && unit <= 'z') || (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7)) upper = unit - 0x20;
    bytes[2 * unit] = static_cast<uint8_t>(upper);
    bytes[2 * unit + 1] = static_cast<uint8_t>(upper >> 8);
  }
  return bytes;
}

TEST(NtfsUpcaseTest, TableOfEveryUnit) {
  const std::vector<uint8_t> bytes = TableBytes();
  std::vector<char16_t> table;
  ASSERT_TRUE(ParseNtfsUpcase(bytes.data(), bytes.size(), &table));
  EXPECT_EQ(u'A', table[u'a']);
  EXPECT_EQ(u'\u00c4', table[u'\u00e4']);
  EXPECT_EQ(u'\u00f7', table[u'\u00f7']);
  EXPECT_EQ(u'\uffff', table[0xFFFF]);
  EXPECT_FALSE(ParseNtfsUpcase(bytes.data(), bytes.size() - 2, &table));
}

TEST(NtfsUpcaseTest, CollationOfNames) {
  const std::vector<uint8_t> bytes = TableBytes();
  std::vector<char16_t> table;
  ASSERT_TRUE(ParseNtfsUpcase(bytes.data(), bytes.size(), &table));
  struct Case {
    std::u16string a;
    std::u16string b;
    int order;
  };
  const Case cases[] = {
      {u"a", u"B", -1},                // case aside
      {u"_x", u"ax", 1},               // '_' (0x5F) after 'A' (0x41), though before 'a'
      {u"abc", u"ABCD", -1},           // the shorter first
      {u"ABC", u"abc", -1},            // equal but for case: by the units
      {u"abc", u"abc", 0},
      {u"\u00e4rger", u"\u00c4rgerlich", -1},
      {u"z", u"\u00e4", -1},           // 'Z' before 'Ä' (0xC4)
      {u"\U0001F600", u"\uffee", -1},  // a surrogate (0xD83D) before a unit above it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.order, CollateNtfsNames(c.a.data(), c.a.size(), c.b.data(), c.b.size(), table)) << int(c.order);
    EXPECT_EQ(-c.order, CollateNtfsNames(c.b.data(), c.b.size(), c.a.data(), c.a.size(), table));
  }
}

}  // namespace
