#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "size/hard_link_registry.h"

namespace {

HardLinkKey KeyOf(uint32_t number, BYTE first) {
  HardLinkKey key{};
  key.bytes[0] = first;
  // Device-and-inode keys differ in their last bytes only.
  for (int i = 0; i < 4; ++i) key.bytes[sizeof(key.bytes) - 1 - i] = static_cast<BYTE>(number >> (8 * i));
  return key;
}

TEST(HardLinkTableTest, FindsEveryRecordAndVisitsThemInKeyOrder) {
  HardLinkTable table;
  std::map<HardLinkKey, DWORD> expected;
  uint32_t state = 12345;
  // Added in no order, through many growths of the index.
  for (DWORD i = 0; i < 5000; ++i) {
    state = state * 1103515245u + 12345u;
    const HardLinkKey key = KeyOf(state >> 8, static_cast<BYTE>(state >> 24));
    if (expected.count(key) != 0) continue;
    ASSERT_EQ(nullptr, table.Find(key));
    table.Add(key).linkCount = i;
    expected[key] = i;
  }
  ASSERT_EQ(expected.size(), table.size());
  for (const auto& item : expected) {
    const HardLinkRecord* record = table.Find(item.first);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(item.second, record->linkCount);
  }

  std::vector<DWORD> order;
  for (const auto& entry : table.InKeyOrder()) order.push_back(entry.second.linkCount);
  std::vector<DWORD> keyOrder;
  for (const auto& item : expected) keyOrder.push_back(item.second);
  EXPECT_EQ(keyOrder, order);

  // Still found after the records were put in order, and a later key takes its place in it.
  for (const auto& item : expected) ASSERT_EQ(item.second, table.Find(item.first)->linkCount);
  const HardLinkKey first = KeyOf(0, 0);
  ASSERT_EQ(0u, expected.count(first));
  table.Add(first).linkCount = 99999;
  EXPECT_EQ(99999u, table.InKeyOrder().front().second.linkCount);
  EXPECT_EQ(99999u, table.Find(first)->linkCount);
  EXPECT_EQ(nullptr, table.Find(KeyOf(1, 0)));
}

TEST(HardLinkKeyTest, OrderedByVolumeThenKindThenIdentifier) {
  BYTE low[16] = {};
  BYTE high[16];
  std::memset(high, 0xFF, sizeof(high));
  low[15] = 1;
  // In the order the listing must show them.
  const HardLinkKey ordered[] = {
      HardLinkKey::Of(1, HardLinkKey::kObjectId, low),
      HardLinkKey::Of(1, HardLinkKey::kObjectId, high),
      HardLinkKey::Of(1, HardLinkKey::kFileIndex, low),
      HardLinkKey::Of(0x100, HardLinkKey::kObjectId, low),
      HardLinkKey::Of(0xFFFFFFFFu, HardLinkKey::kObjectId, low),
  };
  for (size_t i = 0; i + 1 < sizeof(ordered) / sizeof(ordered[0]); ++i) {
    EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
    EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
  }
  // The same bytes as an object identifier and as a file index, or on two volumes: two files.
  EXPECT_FALSE(HardLinkKey::Of(1, HardLinkKey::kObjectId, low) == HardLinkKey::Of(1, HardLinkKey::kFileIndex, low));
  EXPECT_FALSE(HardLinkKey::Of(1, HardLinkKey::kObjectId, low) == HardLinkKey::Of(2, HardLinkKey::kObjectId, low));
  EXPECT_TRUE(HardLinkKey::Of(7, HardLinkKey::kFileIndex, high) == HardLinkKey::Of(7, HardLinkKey::kFileIndex, high));
}

TEST(HardLinkNamesTest, GivesBackEveryPathInTheOrderAdded) {
  const bool utf16 = sizeof(wchar_t) == 2;
  std::wstring astral = utf16 ? std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)} : std::wstring{wchar_t(0x1F600)};
  const std::vector<std::wstring> paths = {
      L"C:\\Daten\\a.txt",
      std::wstring(L"/gr\u00f6\u00dfe/\u65e5\u672c/") + astral,
      // A lone surrogate: no UTF-8 holds it, so the path is kept wide.
      std::wstring(L"/a/") + wchar_t(0xD800) + L"x",
      // A byte the file system gave that is no UTF-8 (POSIX), a lone low surrogate (Windows).
      std::wstring(L"/b/") + wchar_t(0xDCFF),
      L"/c/" + std::wstring(300, L'n'),
      std::wstring(L"/d/") + wchar_t(0xDC3A) + L"colon",
  };
  HardLinkNames names;
  for (const std::wstring& path : paths) names.Add(path.c_str());
  EXPECT_EQ(paths, names.Paths());
  HardLinkNames one;
  one.Add(paths[2].c_str());
  EXPECT_EQ(std::vector<std::wstring>{paths[2]}, one.Paths());
}

}  // namespace
