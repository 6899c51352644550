#include <gtest/gtest.h>

#include <string>

#include "ntfs3g_names.h"

namespace {

TEST(Ntfs3gNamesTest, NamesAsNtfs3gListsThem) {
  struct Case {
    std::u16string name;
    std::string bytes;
  };
  const Case cases[] = {
      {u"a.txt", "a.txt"},
      {u"\u00e4rger", "\xc3\xa4rger"},
      {u"\u65e5", "\xe6\x97\xa5"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},                // a pair
      {std::u16string(1, u'\xd800') + u"x", "\xed\xa0\x80x"},  // a high half alone
      {u"x" + std::u16string(1, u'\xdc80'), "x\xed\xb2\x80"},  // a low half alone
      {std::u16string{u'\xdc80', u'\xd800'}, "\xed\xb2\x80\xed\xa0\x80"},  // halves the wrong way round
      {std::u16string(1, u'\xd83d'), "\xed\xa0\xbd"},     // a pair cut at the end
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, Ntfs3gNameBytes(c.name.data(), c.name.size()));
}

}  // namespace
