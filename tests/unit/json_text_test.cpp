#include <gtest/gtest.h>

#include <string>

#include "export/json_text.h"

namespace {

struct JsonCase {
  std::string bytes;
  std::string json;
};

TEST(AppendJsonStringTest, KeepsUtf8AndEscapesTheRest) {
  const JsonCase cases[] = {
      {"", "\"\""},
      {"plain.txt", "\"plain.txt\""},
      {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
      {"new\nline\ttab", "\"new\\nline\\ttab\""},
      {std::string("nul\0bell\a", 9), "\"nul\\u0000bell\\u0007\""},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"\xc3\xa4nderung", "\"\xc3\xa4nderung\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"bad-\xff", "\"bad-\\udcff\""},
      {"cut-\xc3", "\"cut-\\udcc3\""},
      // An overlong form, a surrogate and a value beyond U+10FFFF are no valid UTF-8.
      {"\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
      {"\xe2\x82", "\"\\udce2\\udc82\""},
  };
  for (const JsonCase& c : cases) {
    // The x already there must survive, which shows that the call appends and does not overwrite.
    std::string out = "x";
    AppendJsonString(c.bytes, &out);
    EXPECT_EQ("x" + c.json, out) << c.json;
  }
}

TEST(NameBytesTest, GivesUtf8) {
  EXPECT_EQ("", NameBytes(L""));
  EXPECT_EQ("a.txt", NameBytes(L"a.txt"));
  EXPECT_EQ("\xc3\xa4", NameBytes(L"\u00e4"));
}

}  // namespace
