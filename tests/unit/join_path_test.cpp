/*
 * Checks how a folder path and a name become one path in a caller's buffer, and when the long path
 * prefix is put in front. Join loads a fresh buffer with the folder, lets JoinPathWith extend it
 * in place and hands back the text along with the call's result. Other tests fill a buffer
 * themselves and call the functions on it directly. Most expected texts turn on one border,
 * counted without the terminator: 259 characters stay plain, 260 get the prefix.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "walk/join_path.h"
#include "walk/options.h"

namespace {

// The path must be shorter than kPathCapacity, as wcscpy checks no bound. The buffer's text comes
// back after a failed call too, so a caller has to look at result.
std::wstring Join(const std::wstring& path, const wchar_t* name, wchar_t separator, bool prefix, int* result) {
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[kPathCapacity]);
  wcscpy(buffer.get(), path.c_str());
  *result = JoinPathWith(buffer.get(), kPathCapacity, name, separator, prefix);
  return buffer.get();
}

struct JoinCase {
  std::wstring path;
  // Null stands for no name: a folder then just gets its trailing separator, C:\Daten to
  // C:\Daten\, while an empty path stays empty.
  const wchar_t* name;
  std::wstring expected;
};

TEST(JoinPathTest, WindowsFormOfShortPaths) {
  const JoinCase cases[] = {
      {L"C:\\Daten", L"a.txt", L"C:\\Daten\\a.txt"},
      {L"C:\\", L"a.txt", L"C:\\a.txt"},
      {L"C:\\Daten", L"*", L"C:\\Daten\\*"},
      {L"", L"x", L"x"},
      {L"C:\\Daten", nullptr, L"C:\\Daten\\"},
      {L"", nullptr, L""},
  };
  for (const JoinCase& c : cases) {
    int result = 0;
    EXPECT_EQ(c.expected, Join(c.path, c.name, L'\\', true, &result)) << c.path;
    EXPECT_EQ(1, result);
  }
}

TEST(JoinPathTest, LongPathPrefixFromTwoHundredSixtyCharacters) {
  // A drive folder of 254 characters: with a 4-character name 259 stay plain, 5 make 260.
  std::wstring drive = L"C:\\" + std::wstring(251, L'd');
  ASSERT_EQ(254u, drive.size());
  std::wstring share = L"\\\\srv\\" + std::wstring(248, L's');
  ASSERT_EQ(254u, share.size());
  int result = 0;

  EXPECT_EQ(drive + L"\\abcd", Join(drive, L"abcd", L'\\', true, &result));
  EXPECT_EQ(L"\\\\?\\" + drive + L"\\abcde", Join(drive, L"abcde", L'\\', true, &result));
  EXPECT_EQ(share + L"\\abcd", Join(share, L"abcd", L'\\', true, &result));
  EXPECT_EQ(L"\\\\?\\UNC\\" + share.substr(2) + L"\\abcde", Join(share, L"abcde", L'\\', true, &result));

  // A device path takes the drive prefix in place of its own, never the share prefix.
  std::wstring device = L"\\\\.\\Z:\\" + std::wstring(247, L'v');
  ASSERT_EQ(254u, device.size());
  EXPECT_EQ(device + L"\\abcd", Join(device, L"abcd", L'\\', true, &result));
  EXPECT_EQ(L"\\\\?\\" + device.substr(4) + L"\\abcde", Join(device, L"abcde", L'\\', true, &result));

  // Once prefixed, never again.
  std::wstring prefixed = L"\\\\?\\" + drive;
  EXPECT_EQ(prefixed + L"\\abcde", Join(prefixed, L"abcde", L'\\', true, &result));
  std::wstring prefixedShare = L"\\\\?\\UNC\\" + share.substr(2);
  EXPECT_EQ(prefixedShare + L"\\abcde", Join(prefixedShare, L"abcde", L'\\', true, &result));
}

TEST(JoinPathTest, PosixFormHasNoPrefix) {
  int result = 0;
  // These 401 characters would call for the prefix in the Windows form; with prefix false the
  // length has no such effect.
  std::wstring folder = L"/" + std::wstring(400, L'd');
  EXPECT_EQ(folder + L"/name", Join(folder, L"name", L'/', false, &result));
  EXPECT_EQ(L"/a", Join(L"/", L"a", L'/', false, &result));
  EXPECT_EQ(1, result);
}

TEST(JoinPathTest, FailsWhenTheResultDoesNotFit) {
  int result = 1;
  // Folder, separator and bc come to kPathCapacity - 3 + 1 + 2 = kPathCapacity characters and
  // leave no room for the terminator; with b alone one place remains for it.
  std::wstring almostFull(kPathCapacity - 3, L'a');
  Join(almostFull, L"bc", L'/', false, &result);
  EXPECT_EQ(0, result);
  Join(almostFull, L"b", L'/', false, &result);
  EXPECT_EQ(1, result);
  EXPECT_EQ(0, JoinPathWith(nullptr, kPathCapacity, L"x", L'/', false));
}

TEST(JoinPathTest, RemovingThePrefixGivesTheFormerPathWithWhatWasJoined) {
  // With the six characters of \named the three paths come to 263, 271 and 267, so each one gets a
  // prefix that can be removed.
  const std::wstring drive = L"C:\\" + std::wstring(254, L'd');
  const std::wstring share = L"\\\\server\\share\\" + std::wstring(250, L's');
  const std::wstring device = L"\\\\.\\Z:\\" + std::wstring(254, L'v');
  for (const std::wstring& former : {drive, share, device}) {
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[kPathCapacity]);
    wcscpy(buffer.get(), former.c_str());
    ASSERT_EQ(1, JoinPathWith(buffer.get(), kPathCapacity, L"named", L'\\', true));
    ASSERT_TRUE(StartsWithLongPathPrefix(buffer.get())) << former;
    RemoveLongPathPrefix(buffer.get(), former.c_str());
    EXPECT_EQ(former + L"\\named", std::wstring(buffer.get()));
  }
}

TEST(JoinPathTest, StreamNamesAreAppendedWithThePrefixBeyondMaxPath) {
  // A file path of 240 characters and a stream name of 22: 262 characters.
  const std::wstring file = L"C:\\" + std::wstring(237, L'f');
  ASSERT_EQ(240u, file.size());
  const wchar_t stream[] = L":Zone.Identifier:$DATA";
  for (bool prefix : {true, false}) {
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[kPathCapacity]);
    wcscpy(buffer.get(), file.c_str());
    ASSERT_EQ(1, AppendToPath(buffer.get(), kPathCapacity, stream, prefix));
    EXPECT_EQ((prefix ? L"\\\\?\\" : L"") + file + stream, std::wstring(buffer.get()));
  }
  // 259 characters stay plain.
  const std::wstring shorter = file.substr(0, 259 - 22);
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[kPathCapacity]);
  wcscpy(buffer.get(), shorter.c_str());
  ASSERT_EQ(1, AppendToPath(buffer.get(), kPathCapacity, stream, true));
  EXPECT_EQ(shorter + stream, std::wstring(buffer.get()));
  // What does not fit fails.
  wcscpy(buffer.get(), L"C:\\ab");
  // Five characters, two more and the terminator need 8 places. The next call runs on the same
  // buffer and counts on this failing one not having lengthened the text.
  EXPECT_EQ(0, AppendToPath(buffer.get(), 7, L"cd", false));
  EXPECT_EQ(1, AppendToPath(buffer.get(), 8, L"cd", false));
}

TEST(JoinPathTest, LongFormOfAWholePathFromTwoHundredSixtyCharacters) {
  const std::wstring drive = L"C:\\" + std::wstring(256, L'd');
  ASSERT_EQ(259u, drive.size());
  // Twelve characters and 250 more make 262, so the share is past the border as it stands, while
  // drive needs one more character.
  const std::wstring share = L"\\\\srv\\share\\" + std::wstring(250, L's');
  EXPECT_EQ(drive, LongPathForm(drive, true));
  EXPECT_EQ(L"\\\\?\\" + drive + L"x", LongPathForm(drive + L"x", true));
  EXPECT_EQ(drive + L"x", LongPathForm(drive + L"x", false));
  EXPECT_EQ(L"\\\\?\\UNC\\" + share.substr(2), LongPathForm(share, true));
  EXPECT_EQ(L"\\\\?\\" + drive + L"x", LongPathForm(L"\\\\?\\" + drive + L"x", true));
}

TEST(JoinPathTest, PlatformFormInABufferOfThePathCapacity) {
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[kPathCapacity]);
  const std::wstring sep(1, kPathSeparator);
  // A folder of 254 characters: with a 5-character name the joined path reaches 260.
  const std::wstring folder = (kUseLongPathPrefix ? L"C:" : L"") + sep + std::wstring(254 - (kUseLongPathPrefix ? 3 : 1), L'd');
  ASSERT_EQ(254u, folder.size());
  wcscpy(buffer.get(), folder.c_str());
  EXPECT_EQ(1, JoinPathWith(buffer.get(), kPathCapacity, L"a.txt", kPathSeparator, kUseLongPathPrefix));
  EXPECT_EQ((kUseLongPathPrefix ? L"\\\\?\\" : L"") + folder + sep + L"a.txt", std::wstring(buffer.get()));

  // A name that would pass the capacity leaves the call failing.
  std::wstring full(kPathCapacity - 3, L'x');
  wcscpy(buffer.get(), full.c_str());
  EXPECT_EQ(0, JoinPathWith(buffer.get(), kPathCapacity, L"abc", kPathSeparator, kUseLongPathPrefix));
}

}  // namespace
