// The path calls of the layer (paths.cpp): full path names, the current directory, the
// module file name and the small path helpers, on real folders.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "posix_paths_fixture.h"
#include "posix_test_files.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// The full path as GetFullPathNameW gives it to a caller that first asks for its size.
std::wstring FullPath(const std::wstring& path) {
  // Capacity 0 asks for the size, terminator included; that size is then enough.
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  // No row expects this text, so a failed size query shows up as a mismatch in the caller's
  // comparison.
  if (needed == 0) return L"<failed>";
  // One unit more than the call is told of: the last one is a guard that must still be '#'
  // afterwards.
  std::vector<wchar_t> buffer(needed + 1, L'#');
  wchar_t* filePart = nullptr;
  // Success returns the length without the terminator, one less than the size query gave: for
  // "/a/c" the query gives 5 and this call 4.
  EXPECT_EQ(GetFullPathNameW(path.c_str(), needed, buffer.data(), &filePart), needed - 1);
  EXPECT_EQ(buffer[needed], L'#');
  // One unit short: nothing written, the size again.
  std::vector<wchar_t> small(needed, L'#');
  // A result equal to or above the capacity passed in is how a caller tells "too small" from
  // success, as success always stays below it.
  EXPECT_EQ(GetFullPathNameW(path.c_str(), needed - 1, small.data(), nullptr), needed);
  EXPECT_EQ(small[0], L'#');
  return std::wstring(buffer.data());
}

TEST_F(PosixPaths, FullPathNameResolvesLexicallyAgainstTheCurrentDirectory) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // Taken from getcwd after the chdir, not from dir_, because the expected paths must start with
  // the directory as the kernel reports it.
  const std::wstring cwd = W(Cwd());
  // For a directory directly below the root the part before the last slash is empty; the ".." row
  // then expects "/".
  const std::wstring parent = cwd.substr(0, cwd.rfind(L'/'));
  struct Row {
    std::wstring in;
    std::wstring out;
  };
  // Runs of slashes shrink to one, and one at the end is kept ("a//b///" ends in "/b/"), but a
  // final "." or ".." leaves none ("/a//b/.." gives "/a"). Going up from the root stays at the
  // root, and "..." is an ordinary name.
  const std::vector<Row> rows = {
      {L"a/../b", cwd + L"/b"},
      {L"./x", cwd + L"/x"},
      {L"x", cwd + L"/x"},
      {L".", cwd},
      {L"..", parent.empty() ? L"/" : parent},
      {L"x/.", cwd + L"/x"},
      {L"a//b///", cwd + L"/a/b/"},
      {L"//x//", L"/x/"},
      {L"/..", L"/"},
      {L"/", L"/"},
      {L"/a/./b/../c", L"/a/c"},
      {L"/a/b/../../../..", L"/"},
      {L"/a/b/", L"/a/b/"},
      {L"...", cwd + L"/..."},
      // A given name's own colons take the listing's form: no ':' of it is a stream's.
      {L"we\\ird:na\nme", cwd + L"/we\\ird" + kNameColon + L"na\nme"},
      {std::wstring(L"/a") + kNameColon + L"b:c", std::wstring(L"/a") + kNameColon + L"b" + kNameColon + L"c"},
      {W("/t/\xff\xfe/\xc3"), W("/t/\xff\xfe/\xc3")},
      {L"sub/./x/../y/", cwd + L"/sub/y/"},
      {L"/a//b/..", L"/a"},
      {W("\xff\xfe"), cwd + L"/" + W("\xff\xfe")},
      {L"/abc/def", L"/abc/def"},
  };
  for (const Row& row : rows) EXPECT_EQ(FullPath(row.in), row.out) << EncodeUtf8(row.in.c_str());
}

TEST_F(PosixPaths, FullPathNameDoesNotFollowLinks) {
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/real/inner").c_str(), 0755), 0);
  ASSERT_EQ(symlink("real/inner", (dir_ + "/link").c_str()), 0);
  // Physically link/.. is real; lexically it is the folder itself.
  EXPECT_EQ(FullPath(W(dir_ + "/link/../x")), W(dir_ + "/x"));
}

TEST_F(PosixPaths, FullPathNameNamesTheFilePartAndRefusesNoPath) {
  wchar_t buffer[64];
  wchar_t* filePart = nullptr;
  ASSERT_GT(GetFullPathNameW(L"/a/b/name", 64, buffer, &filePart), 0u);
  EXPECT_STREQ(filePart, L"name");
  // filePart still points at "name" from the call before, so null here shows that the call resets
  // it when the path ends in a slash.
  ASSERT_GT(GetFullPathNameW(L"/a/b/", 64, buffer, &filePart), 0u);
  EXPECT_EQ(filePart, nullptr);
  for (const wchar_t* nothing : {L"", static_cast<const wchar_t*>(nullptr)}) {
    // Cleared on each round, so that the error read below comes from this call and not from the
    // previous one.
    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(nothing, 64, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(PosixPaths, CurrentDirectoryKeepsUndecodableBytes) {
  // 0xFF never occurs in UTF-8, and 0xC3 needs a continuation byte but is followed by a space, so
  // neither decodes. The colon and the backslash are ordinary name characters on Linux.
  const std::string odd = dir_ + "/\xff\xc3 n:\\x";
  ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
  ASSERT_EQ(chdir(odd.c_str()), 0);
  const std::string cwd = Cwd();
  std::vector<wchar_t> buffer(4096, L'#');
  const DWORD n = GetCurrentDirectoryW(4095, buffer.data());
  ASSERT_GT(n, 0u);
  EXPECT_EQ(n, std::wcslen(buffer.data()));
  // Encoding must give back the exact bytes of getcwd, the colon included, or the path could not
  // be used to open the folder again.
  EXPECT_EQ(EncodeUtf8(buffer.data()), cwd);
  // An undecodable byte becomes 0xDC00 plus its value, so 0xFF is 0xDCFF and 0xC3 is 0xDCC3. The
  // colon comes back as kNameColon, while the backslash stays.
  const std::wstring tail = {static_cast<wchar_t>(0xDCFF), static_cast<wchar_t>(0xDCC3), L' ', L'n', kNameColon, L'\\', L'x'};
  EXPECT_EQ(std::wstring(buffer.data()).substr(n - tail.size()), tail);
  // Too small: the size needed, terminator included, and nothing written.
  std::vector<wchar_t> small(4, L'#');
  EXPECT_EQ(GetCurrentDirectoryW(3, small.data()), n + 1);
  EXPECT_EQ(small[0], L'#');
  // The exact boundary: n units leave no room for the terminator, so the size needed comes back;
  // with n + 1 the call succeeds and returns the length n.
  EXPECT_EQ(GetCurrentDirectoryW(n, buffer.data()), n + 1);
  EXPECT_EQ(GetCurrentDirectoryW(n + 1, buffer.data()), n);
}

TEST_F(PosixPaths, IsDirectoryFollowsLinks) {
  // 255 bytes is the longest name the usual Linux file systems allow.
  const std::string longName(255, 'n');
  ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/" + longName).c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/\xfe\xff").c_str(), 0755), 0);
  const int fd = open((dir_ + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  // The targets are relative, so they resolve from the folder that holds the link, whatever the
  // current directory is.
  ASSERT_EQ(symlink("d", (dir_ + "/to_dir").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir_ + "/to_file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  struct Row {
    std::string name;
    BOOL isDirectory;
  };
  // Links count as what they lead to, so a dangling one is no directory. "f/x" goes through a
  // regular file, and that failure must also read as FALSE.
  const std::vector<Row> rows = {
      {"d", TRUE},        {longName, TRUE},    {"\xfe\xff", TRUE}, {"to_dir", TRUE}, {"f", FALSE},
      {"to_file", FALSE}, {"dangling", FALSE}, {"missing", FALSE}, {"f/x", FALSE},
  };
  for (const Row& row : rows) EXPECT_EQ(PathIsDirectoryW(W(dir_ + "/" + row.name).c_str()), row.isDirectory) << row.name;
  EXPECT_FALSE(PathIsDirectoryW(L""));
  EXPECT_FALSE(PathIsDirectoryW(nullptr));
}

TEST(PosixPathHelpers, IsRootIsSlashAlone) {
  EXPECT_TRUE(PathIsRootW(L"/"));
  // "//" is refused although it names the same folder: the text is compared, not the place it
  // leads to.
  for (const wchar_t* path : {L"", L"//", L"/a", L"a", L"/a/", L"."}) EXPECT_FALSE(PathIsRootW(path)) << path;
  EXPECT_FALSE(PathIsRootW(nullptr));
}

TEST(PosixPathHelpers, RemoveBackslashTakesOneTrailingSeparator) {
  struct Row {
    std::wstring in;
    std::wstring out;
    size_t resultIndex;  // where the returned pointer points
  };
  // When a slash is removed, the pointer is to the terminator that replaced it: index 4 in
  // "/a/b/". Otherwise it is to the last character, index 3 in "/a/b". The root keeps its slash,
  // and "/a//" loses just one.
  const std::vector<Row> rows = {
      {L"/a/b/", L"/a/b", 4}, {L"/a/b", L"/a/b", 3}, {L"/", L"/", 0},
      {L"/a//", L"/a/", 3},  {L"", L"", 0},         {L"x/", L"x", 1},
  };
  for (const Row& row : rows) {
    // The call edits the text in place, so it gets a writable copy with its own terminator.
    std::vector<wchar_t> text(row.in.begin(), row.in.end());
    text.push_back(L'\0');
    EXPECT_EQ(PathRemoveBackslashW(text.data()), text.data() + row.resultIndex) << EncodeUtf8(row.in.c_str());
    EXPECT_EQ(std::wstring(text.data()), row.out);
  }
  EXPECT_EQ(PathRemoveBackslashW(nullptr), nullptr);
}

TEST(PosixPathHelpers, StripPathAndRemoveExtension) {
  struct Row {
    std::wstring in;
    std::wstring stripped;
    std::wstring noExtension;
  };
  // Only a dot in the last component counts, so "/p.d/name" stays whole, and only the last one:
  // "a.tar.gz" becomes "a.tar". A name that merely begins with a dot keeps it. Stripping leaves a
  // trailing slash on the name, "b/", and does not empty "/".
  const std::vector<Row> rows = {
      {L"/usr/local/bin/dirometer", L"dirometer", L"/usr/local/bin/dirometer"},
      {L"/opt/d.1/dirometer.exe", L"dirometer.exe", L"/opt/d.1/dirometer"},
      {L"a.tar.gz", L"a.tar.gz", L"a.tar"},
      {L"/p.d/name", L"name", L"/p.d/name"},
      {L"/p/.hidden", L".hidden", L"/p/.hidden"},
      {L"/a/b/", L"b/", L"/a/b/"},
      {L"/", L"/", L"/"},
      {L"x.", L"x.", L"x"},
      {L"", L"", L""},
  };
  for (const Row& row : rows) {
    // Two copies, because each call changes its text and the second must start from the full path.
    std::vector<wchar_t> a(row.in.begin(), row.in.end()), b(row.in.begin(), row.in.end());
    a.push_back(L'\0');
    b.push_back(L'\0');
    PathStripPathW(a.data());
    PathRemoveExtensionW(b.data());
    EXPECT_EQ(std::wstring(a.data()), row.stripped) << EncodeUtf8(row.in.c_str());
    EXPECT_EQ(std::wstring(b.data()), row.noExtension) << EncodeUtf8(row.in.c_str());
  }
}

TEST(PosixPathHelpers, ModuleFileNameIsTheRunningProgram) {
  char link[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", link, sizeof link);
  ASSERT_GT(n, 0);
  // readlink writes no terminator, so the string is built from the count it returned.
  const std::wstring expected = W(std::string(link, static_cast<size_t>(n)));
  std::vector<wchar_t> buffer(4096);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), 4096), expected.size());
  EXPECT_EQ(std::wstring(buffer.data()), expected);
  // Too small: cut, terminated, the capacity returned and 122 set.
  std::vector<wchar_t> small(6, L'#');
  // Capacity 5 holds four characters and the terminator; the sixth unit is a guard. Unlike the
  // path calls above, this one returns the capacity and not the size needed, so a caller has to
  // grow its buffer by trial.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small.data(), 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(small.data()), expected.substr(0, 4));
  EXPECT_EQ(small[5], L'#');
}

}  // namespace
