// Stream paths: where a path splits into the carrying file and its user.* attribute, and the
// stream name that each attribute name is listed under.
#include <gtest/gtest.h>

#include <string>

#include "stream_paths.h"
#include "text_codec.h"

namespace {

// Holds SplitStreamPath to hand-written paths, then to the output of StreamNameFromXattr, whose
// names must split back into the attribute they came from. Both turn on the colon: inside a listed
// name it appears as U+F03A, so a real one there only marks the name's start and its type. The
// carrying file may keep colons of its own, because the split is sought from the right.
struct SplitCase {
  const wchar_t* path;
  bool isStream;
  const wchar_t* filePath;
  std::string xattr;
};

// In "/t/a:b:c.txt:info:$DATA" the last colon before the type parts "/t/a:b:c.txt" from "info". An
// empty name, an empty file part or a type spelled other than "$DATA" is refused.
TEST(PosixStreamPaths, SplitsAtTheLastColonBeforeTheType) {
  const SplitCase cases[] = {
      {L"/t/a.txt:info:$DATA", true, L"/t/a.txt", "user.info"},
      {L"/t/a:b:c.txt:info:$DATA", true, L"/t/a:b:c.txt", "user.info"},
      {L"/t/f:x\xF03Ay:$DATA", true, L"/t/f", "user.x:y"},
      {L"/t/f:\xF03A:$DATA", true, L"/t/f", "user.:"},
      {L"/:root:$DATA", true, L"/", "user.root"},
      {L"rel:s:$DATA", true, L"rel", "user.s"},
      {L"/t/f:\xDCFF\xDC80:$DATA", true, L"/t/f", "user.\xFF\x80"},
      {L"/t/f:\x00E4\x1F600:$DATA", true, L"/t/f", "user.\xC3\xA4\xF0\x9F\x98\x80"},
      {L"/t/f:a b\\c\nd:$DATA", true, L"/t/f", "user.a b\\c\nd"},
      {L"/t/f::$DATA", false, nullptr, ""},
      {L"/t/f", false, nullptr, ""},
      {L"/t/f:s", false, nullptr, ""},
      {L"/t/f:s:$data", false, nullptr, ""},
      {L"/t/f:s:$DATAX", false, nullptr, ""},
      {L"/t/f:s:$INDEX_ALLOCATION", false, nullptr, ""},
      {L":s:$DATA", false, nullptr, ""},
      {L":$DATA", false, nullptr, ""},
      {L"$DATA", false, nullptr, ""},
      {L"", false, nullptr, ""},
  };
  for (const SplitCase& c : cases) {
    std::wstring filePath = L"unchanged";
    std::string xattr = "unchanged";
    const bool split = SplitStreamPath(c.path, &filePath, &xattr);
    EXPECT_EQ(split, c.isStream) << EncodeUtf8(c.path);
    // Refused cases carry a null filePath, which must not reach the wstring comparison.
    if (c.isStream && split) {
      EXPECT_EQ(filePath, c.filePath) << EncodeUtf8(c.path);
      EXPECT_EQ(xattr, c.xattr) << EncodeUtf8(c.path);
    }
  }
  // A null path has to be refused before the outputs are written, since these are null too.
  EXPECT_FALSE(SplitStreamPath(nullptr, nullptr, nullptr));
}

TEST(PosixStreamPaths, EveryXattrNameRoundTripsThroughItsStreamPath) {
  const std::string names[] = {
      "user.info", "user.a:b:c", "user.:", "user.\xFF\xFE\x01", "user.\xC3\xA4\xF0\x9F\x98\x80", "user.new\nline",
      "user.back\\slash", "user.$DATA", "user.x:$DATA", "user." + std::string(250, 'n'), "user.\xEF\xBF\xBF",
      "user.\xEF\x80\xBA", "user.a\xEF\x80\xBA:b",  // U+F03A itself, the colon's stand-in
  };
  // A listed name holds no ':' (the lookalike "g:s:$DATA" here); a caller's own may.
  const std::wstring carriers[] = {L"/t/plain", L"/t/own:colons:in:name", L"/", L"/t/\xDCFF",
                                   L"/t/g\xDC3As\xDC3A$DATA"};
  for (const std::string& name : names) {
    const std::wstring stream = StreamNameFromXattr(name);
    // A colon, one name character and ":$DATA" make 8, so the substr below cannot start before the
    // string.
    ASSERT_GE(stream.size(), 8u);
    EXPECT_EQ(stream[0], L':');
    EXPECT_EQ(stream.substr(stream.size() - 6), L":$DATA");
    // Inside the name no ':' remains, so the split point is unambiguous.
    EXPECT_EQ(stream.find(L':', 1), stream.size() - 6) << name;
    for (const std::wstring& carrier : carriers) {
      std::wstring filePath;
      std::string xattr;
      ASSERT_TRUE(SplitStreamPath((carrier + stream).c_str(), &filePath, &xattr)) << name;
      EXPECT_EQ(filePath, carrier);
      EXPECT_EQ(xattr, name);
    }
  }
  // The literal is in two pieces because "b" is a hex digit and would otherwise join the escape
  // \xF03A.
  EXPECT_EQ(StreamNameFromXattr("user.a:b"), std::wstring(L":a\xF03A" L"b:$DATA"));
}

}  // namespace
