// FindFirstFileW / FindNextFileW / FindClose of the POSIX layer on real folders.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <grp.h>

#include "posix_ntfs_volume.h"
#include "posix_test_files.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// Unix time 0 as a FILETIME (100 ns ticks since 1601-01-01).
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// The cast comes before the shift because a DWORD has 32 bits, and shifting it by 32 would be
// undefined and lose the high half.
uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Joined the same way as the times: a high part of 2 and a low part of 0 give 2 * 2^32 =
// 8589934592 bytes, which is 8 GiB.
uint64_t Size(const WIN32_FIND_DATAW& data) {
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// What one walk found. When opened is false only firstError carries a result; when the walk was
// cut off, endError stays 0, so a test that checks it sees the difference from a normal end.
struct Listing {
  bool opened = false;
  DWORD firstError = 0;
  std::map<std::string, WIN32_FIND_DATAW> entries;  // on-disk bytes of cFileName -> record
  // Names as they were delivered, repeats included; the map sorts them and keeps only one of each.
  std::vector<std::string> order;
  std::vector<DWORD> errors;  // FindNextFileW failures other than the end
  DWORD endError = 0;
  int duplicates = 0;
};

// Walks one folder to its end, the way the folder walk does. A search that would
// not end is cut off after a generous number of calls.
Listing ListFolder(const std::string& folder) {
  Listing listing;
  WIN32_FIND_DATAW data;
  // The wildcard asks for the folder's contents. Without it the search would describe the folder
  // itself, as a single record.
  const std::wstring pattern = Wide(folder + "/*");
  HANDLE search = FindFirstFileW(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) {
    listing.firstError = GetLastError();
    return listing;
  }
  listing.opened = true;
  // FindFirstFileW has already filled data with the first record, so each round stores what it
  // holds and only then asks for the next one.
  for (int calls = 0; calls < 100000; ++calls) {
    // Names are turned back into on-disk bytes, so that even names that are not valid UTF-8 can be
    // compared with what readdir gives.
    const std::string name = EncodeUtf8(data.cFileName);
    // emplace leaves the first record in place when a name comes twice and returns false in
    // second, which is how repeats are counted.
    if (!listing.entries.emplace(name, data).second) ++listing.duplicates;
    listing.order.push_back(name);
    bool got = false;
    // A failure that is not the end stores no record and asks the same search again, so one bad
    // entry does not hide those after it. The outer call counter stands still meanwhile, which is
    // why this loop needs its own limit.
    while (!got) {
      if (FindNextFileW(search, &data)) {
        got = true;
      } else {
        const DWORD error = GetLastError();
        if (error == ERROR_NO_MORE_FILES) {
          listing.endError = error;
          EXPECT_TRUE(FindClose(search));
          return listing;
        }
        listing.errors.push_back(error);
        // errors is never cleared, so this counts failures over the whole walk, not in a row: the
        // 1001st ends it.
        if (listing.errors.size() > 1000) {
          ADD_FAILURE() << "FindNextFileW keeps failing with " << error;
          FindClose(search);
          return listing;
        }
      }
    }
  }
  ADD_FAILURE() << "the listing of " << folder << " does not end";
  FindClose(search);
  return listing;
}

// The names as the C library's own readdir gives them: the reference for the listing.
std::set<std::string> NamesOnDisk(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened gives an empty set, whereas an empty folder on an ordinary file
  // system still gives "." and "..".
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
  closedir(dir);
  return names;
}

// Creates awkward names, lists the folder and compares the result with readdir as whole sets, so
// that a missing, an extra and an altered name all fail. The per-name checks afterwards tell which
// name was hurt.
TEST(PosixFindFiles, ListsEveryNameOnceAndEndsWithNoMoreFiles) {
  TempFolder tree;
  // The bytes FF and FE occur nowhere in UTF-8, and C3 begins a two-byte sequence that is never
  // finished. Colon, backslash and star have a special meaning in Windows paths but are plain
  // characters in a name here. 255 bytes is the usual longest name on Linux.
  const std::vector<std::string> names = {
      "plain.txt",
      std::string("bad-\xff\xfe-utf8"),
      std::string("half-\xc3"),
      "line\nbreak",
      "co:lon",
      "back\\slash",
      "*",
      std::string(255, 'n'),
      std::string("\xe2\x82\xac-euro"),
  };
  // Three bytes rather than none, so that a size left at zero would show up.
  for (const std::string& name : names) WriteFile(tree / name, 3);
  ASSERT_EQ(mkdir((tree / "sub").c_str(), 0755), 0);

  const Listing listing = ListFolder(tree.path());
  ASSERT_TRUE(listing.opened) << listing.firstError;
  EXPECT_EQ(listing.endError, static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(listing.errors.empty());
  EXPECT_EQ(listing.duplicates, 0);

  std::set<std::string> seen;
  for (const auto& entry : listing.entries) seen.insert(entry.first);
  EXPECT_EQ(seen, NamesOnDisk(tree.path()));
  EXPECT_EQ(seen.count("."), 1u);
  EXPECT_EQ(seen.count(".."), 1u);
  for (const std::string& name : names) {
    ASSERT_EQ(seen.count(name), 1u) << "missing or changed on the way: " << name;
    EXPECT_EQ(listing.entries.at(name).dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) << name;
    EXPECT_EQ(Size(listing.entries.at(name)), 3u) << name;
  }
  // The 255-byte name fits cFileName and ends there.
  const WIN32_FIND_DATAW& longest = listing.entries.at(std::string(255, 'n'));
  EXPECT_EQ(std::wcslen(longest.cFileName), 255u);
  // The three bytes E2 82 AC decode to the single character U+20AC; with the five of "-euro" that
  // makes 6 wide characters from 8 bytes.
  EXPECT_EQ(std::wcslen(listing.entries.at("\xe2\x82\xac-euro").cFileName), 6u);
}

// Asking again after the end must keep giving the same answer, without restarting the listing or
// making the handle invalid.
TEST(PosixFindFiles, EndOfListingStaysTheEnd) {
  TempFolder tree;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(Wide(tree.path() + "/*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // Starts at 1 because FindFirstFileW has already delivered one entry.
  int entries = 1;
  while (FindNextFileW(search, &data)) ++entries;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_EQ(entries, 2);  // "." and ".."
  for (int again = 0; again < 3; ++again) {
    // Cleared in each round, so that the code left by the previous failure cannot pass for a fresh
    // one.
    SetLastError(0);
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  }
  EXPECT_TRUE(FindClose(search));
}

// One expected record; the attributes are compared for equality, so an additional bit fails as
// well.
struct AttributeCase {
  const char* name;
  DWORD attributes;
  uint64_t size;
};

// Builds one entry of each kind and checks it twice against the same table: as part of the folder
// listing and through a search for its own name. Both ways have to give the same attributes and
// size.
TEST(PosixFindFiles, AttributeTableOnAnOrdinaryFileSystem) {
  TempFolder tree;
  WriteFile(tree / "file", 100000);
  WriteFile(tree / "empty", 0);
  ASSERT_EQ(mkdir((tree / "folder").c_str(), 0755), 0);
  WriteFile(tree / "folder/inside", 10);
  // A relative link target is resolved from the folder that holds the link, so "file" here means
  // the file created above.
  ASSERT_EQ(symlink("file", (tree / "link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("folder", (tree / "link-to-folder").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tree / "dangling").c_str()), 0);
  ASSERT_EQ(symlink((tree / "folder").c_str(), (tree / "absolute-link").c_str()), 0);
  ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0644), 0);
  const uint64_t eightGiB = 8ULL << 30;
  WriteFile(tree / "sparse", 0);
  // Growing a file by truncate writes no data, so the file has a size of 8 GiB with hardly
  // anything allocated.
  ASSERT_EQ(truncate((tree / "sparse").c_str(), static_cast<off_t>(eightGiB)), 0);
  // Data at the end only: still far fewer bytes allocated than the size.
  WriteFile(tree / "sparse-tail", 0);
  {
    const int fd = open((tree / "sparse-tail").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Three bytes written at offset 5000000 make the size 5000003, while everything before them
    // stays a hole.
    ASSERT_EQ(pwrite(fd, "end", 3, static_cast<off_t>(5000000)), 3);
    close(fd);
  }

  // Links are described themselves and not followed: their size is 0 rather than the length of the
  // target text or the target's size. Only the directory bit depends on the target, so the
  // dangling link, which has none to look at, goes without it. On this kind of file system the
  // sparse bit comes together with the normal bit.
  const AttributeCase cases[] = {
      {"file", FILE_ATTRIBUTE_NORMAL, 100000},
      {"empty", FILE_ATTRIBUTE_NORMAL, 0},
      {"folder", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"link-to-file", FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"link-to-folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0},
      {"absolute-link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"fifo", FILE_ATTRIBUTE_NORMAL, 0},
      {"sparse", FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_NORMAL, eightGiB},
      {"sparse-tail", FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_NORMAL, 5000003},
      {".", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"..", FILE_ATTRIBUTE_DIRECTORY, 0},
  };
  const Listing listing = ListFolder(tree.path());
  ASSERT_TRUE(listing.opened) << listing.firstError;
  EXPECT_TRUE(listing.errors.empty());
  // Equal counts, together with finding each name below, rule out entries that the table does not
  // know.
  EXPECT_EQ(listing.entries.size(), sizeof(cases) / sizeof(cases[0]));
  for (const AttributeCase& expected : cases) {
    SCOPED_TRACE(expected.name);
    const auto found = listing.entries.find(expected.name);
    ASSERT_NE(found, listing.entries.end());
    EXPECT_EQ(found->second.dwFileAttributes, expected.attributes);
    EXPECT_EQ(Size(found->second), expected.size);
  }
  const WIN32_FIND_DATAW& sparse = listing.entries.at("sparse");
  // 8 GiB is 2^33, that is 2 * 2^32 + 0, so the size has to arrive in the high half; code that
  // filled only the low half would report 0.
  EXPECT_EQ(sparse.nFileSizeHigh, 2u);
  EXPECT_EQ(sparse.nFileSizeLow, 0u);

  // A folder's own search by name, without a wildcard, gives the same record.
  WIN32_FIND_DATAW alone;
  for (const AttributeCase& expected : cases) {
    if (std::string(expected.name) == "." || std::string(expected.name) == "..") continue;
    SCOPED_TRACE(expected.name);
    HANDLE search = FindFirstFileW(Wide(tree / expected.name).c_str(), &alone);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
    // The record carries the last part of the path alone, not the whole path that was searched
    // for.
    EXPECT_EQ(EncodeUtf8(alone.cFileName), expected.name);
    EXPECT_EQ(alone.dwFileAttributes, expected.attributes);
    EXPECT_EQ(Size(alone), expected.size);
    // A search without a wildcard holds exactly one record, so the very next call is already the
    // end.
    EXPECT_FALSE(FindNextFileW(search, &alone));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(search));
  }
}

// Sets known access and write times with a nanosecond part and checks them to the tick, which
// shows the epoch shift, the scale and the cut to 100 ns at once.
TEST(PosixFindFiles, TimesAreFileTimes) {
  TempFolder tree;
  WriteFile(tree / "dated", 1);
  // Taken in whole seconds after the file is created; the creation time is compared with it.
  const time_t before = time(nullptr);
  // utimensat takes the access time first and the write time second; different values in each make
  // a swap visible.
  struct timespec times[2];
  times[0].tv_sec = 1000000000;  // access: 2001-09-09 01:46:40 UTC
  times[0].tv_nsec = 123456789;
  times[1].tv_sec = 86400;  // write: 1970-01-02
  times[1].tv_nsec = 500;
  ASSERT_EQ(utimensat(AT_FDCWD, (tree / "dated").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(Wide(tree / "dated").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // Closing the search right away is fine, since the record lies in the caller's own data.
  FindClose(search);
  // One second is 10000000 ticks, and 123456789 ns make 1234567 ticks; the remaining 89 ns are cut
  // off, not rounded.
  EXPECT_EQ(Ticks(data.ftLastAccessTime), kUnixEpochAsFileTime + 1000000000ULL * 10000000ULL + 1234567ULL);
  EXPECT_EQ(Ticks(data.ftLastWriteTime), kUnixEpochAsFileTime + 86400ULL * 10000000ULL + 5ULL);
  // Creation (birth, or the change time) is about now, not one of the times set above.
  const uint64_t created = Ticks(data.ftCreationTime);
  const uint64_t now = kUnixEpochAsFileTime + static_cast<uint64_t>(before) * 10000000ULL;
  // An hour either way leaves room for coarse clocks, yet is far from the dates in 1970 and 2001
  // set above.
  EXPECT_GT(created, now - 3600ULL * 10000000ULL);
  EXPECT_LT(created, now + 3600ULL * 10000000ULL);
}

struct ErrorCase {
  const char* pattern;  // below the temporary folder
  DWORD error;
};

// Walks a table of patterns that cannot be opened, then two overlong paths that must be told
// apart: too long as a whole, and too long in one name.
TEST(PosixFindFiles, FailuresGiveTheWindowsCodes) {
  TempFolder tree;
  WriteFile(tree / "file", 1);
  ASSERT_EQ(mkdir((tree / "folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("nowhere", (tree / "dangling").c_str()), 0);
  // Which code comes back depends on where the path breaks. A missing last name is a missing file;
  // a missing folder before it, or a file standing in a folder's place, is a missing path. Listing
  // the contents of a file directly has its own code, ERROR_DIRECTORY. A trailing slash leaves the
  // last name empty, and that counts as a missing file.
  const ErrorCase cases[] = {
      {"missing/*", ERROR_PATH_NOT_FOUND},
      {"missing/deeper/*", ERROR_PATH_NOT_FOUND},
      {"file/*", ERROR_DIRECTORY},
      {"file/sub/*", ERROR_PATH_NOT_FOUND},
      {"dangling/*", ERROR_PATH_NOT_FOUND},
      {"folder/missing", ERROR_FILE_NOT_FOUND},
      {"missing", ERROR_FILE_NOT_FOUND},
      {"missing/entry", ERROR_PATH_NOT_FOUND},
      {"file/entry", ERROR_PATH_NOT_FOUND},
      {"folder/", ERROR_FILE_NOT_FOUND},
  };
  for (const ErrorCase& expected : cases) {
    SCOPED_TRACE(expected.pattern);
    WIN32_FIND_DATAW data;
    SetLastError(0);
    HANDLE search = FindFirstFileW(Wide(tree / expected.pattern).c_str(), &data);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), expected.error);
    // Only reached with an open search after the check above has failed; it keeps the failing case
    // from leaking its handle.
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
  }
  // A missing folder beyond PATH_MAX is a missing path; a folder name longer than any
  // name can be is too long.
  std::string missingDeep = tree.path();
  // Twenty parts of 251 bytes add 5020 bytes, beyond the 4096 of PATH_MAX on Linux, while each
  // name of 250 stays under the limit for a single name.
  for (int i = 0; i < 20; ++i) missingDeep += "/" + std::string(250, 'x');
  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileW(Wide(missingDeep + "/*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Here the path is short enough as a whole, but 300 bytes exceed the 255 allowed for one name.
  EXPECT_EQ(FindFirstFileW(Wide(tree / (std::string(300, 'x') + "/*")).c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// Search handles and file handles are separate kinds: each closing function must refuse the
// other's handle and leave it open. The test goes on using each handle after the refusal to prove
// it.
TEST(PosixFindFiles, BadHandlesAreRefused) {
  WIN32_FIND_DATAW data;
  SetLastError(0);
  EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(FindNextFileW(nullptr, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FindClose(nullptr));

  TempFolder tree;
  WriteFile(tree / "file", 1);
  // A file handle is no search.
  HANDLE file = CreateFileW(Wide(tree / "file").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_FALSE(FindNextFileW(file, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(FindClose(file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(file));  // still open after the refused FindClose

  // And a folder search is no file handle.
  HANDLE search = FindFirstFileW(Wide(tree.path() + "/*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CloseHandle(search));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The folder holds ".", ".." and "file", so after the first record there is still one to
  // deliver, and getting it shows that the search survived the refused CloseHandle.
  EXPECT_TRUE(FindNextFileW(search, &data));
  EXPECT_TRUE(FindClose(search));
}

// Stream searches have no closing function of their own, so FindClose must also accept a handle
// that came from FindFirstStreamW.
TEST(PosixFindFiles, FindCloseEndsAStreamSearch) {
  TempFolder tree;
  WriteFile(tree / "carrier", 5);
  // Not every file system accepts user attributes; the test is skipped there rather than failed.
  if (setxattr((tree / "carrier").c_str(), "user.note", "abc", 3, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  WIN32_FIND_STREAM_DATA stream;
  HANDLE search = FindFirstStreamW(Wide(tree / "carrier").c_str(), FindStreamInfoStandard, &stream, 0);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(FindClose(search));
}

// Opens a search on a large folder, empties the folder, then reads on. Entries that are gone must
// be stepped over silently and not reported as failures.
TEST(PosixFindFiles, EntriesThatVanishDuringTheListingArePassedOver) {
  TempFolder tree;
  ASSERT_EQ(mkdir((tree / "many").c_str(), 0755), 0);
  const int count = 3000;
  for (int i = 0; i < count; ++i) WriteFile(tree / ("many/entry-number-" + std::to_string(i)), 0);

  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(Wide(tree / "many/*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // Everything goes while the search holds names it has not described yet.
  for (int i = 0; i < count; ++i) unlink((tree / ("many/entry-number-" + std::to_string(i))).c_str());
  // Counts the record from FindFirstFileW; with nothing removed the total would come to 3002, the
  // files plus "." and "..".
  int seen = 1;
  while (FindNextFileW(search, &data)) ++seen;
  // The loop above stops at any failure, so this code is what tells a real end from an error about
  // a vanished file.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  // Fewer records than files proves that removed names were dropped and not delivered from what
  // the search had already read.
  EXPECT_LT(seen, count);
  FindClose(search);
}

TEST(PosixFindFiles, MountPointsShowAsReparseFolders) {
  TempFolder tree;
  const std::string mountPoint = tree / "mounted";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  // The user check comes first, so the mount is attempted only as root.
  if (geteuid() != 0 || mount("dirometer-test", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  }
  // Called only once the mount has succeeded, so that no folder is noted which is not a mount.
  tree.NoteMount(mountPoint);
  WriteFile(mountPoint + "/on-the-mount", 7);

  const Listing outer = ListFolder(tree.path());
  ASSERT_TRUE(outer.opened);
  ASSERT_EQ(outer.entries.count("mounted"), 1u);
  // Seen from outside, a mounted folder carries both bits, in the listing as well as in the search
  // by name further down; the folder walk can tell it from a plain folder that way.
  EXPECT_EQ(outer.entries.at("mounted").dwFileAttributes,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(Size(outer.entries.at("mounted")), 0u);

  WIN32_FIND_DATAW alone;
  HANDLE search = FindFirstFileW(Wide(mountPoint).c_str(), &alone);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  EXPECT_EQ(alone.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));

  // Inside, the mount's own entries are ordinary. ".." shows the folder's own facts,
  // as "." does: nothing reads its parent's from a listing, so it is not looked at.
  const Listing inner = ListFolder(mountPoint);
  ASSERT_TRUE(inner.opened);
  EXPECT_EQ(inner.entries.at(".").dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(inner.entries.at("..").dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(inner.entries.at("on-the-mount").dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Size(inner.entries.at("on-the-mount")), 7u);
}

// Runs body as the user and group 65534 in a child process; the child's exit code
// is what body returns (0 for success), 99 when the identity could not be taken.
int RunUnprivileged(int (*body)(const std::string&), const std::string& argument) {
  // Giving up root cannot be undone within a process, so it happens in a child and the test itself
  // stays root.
  const pid_t child = fork();
  if (child == 0) {
    // The order matters: once setuid has dropped root, the process may no longer change its
    // groups, so the user goes last.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    // _exit ends the child without running destructors or exit handlers; otherwise the copies
    // inherited from the parent would clean up things the parent still uses. Only the low 8 bits
    // of the result survive, so body has to return small numbers.
    _exit(body(argument));
  }
  int status = 0;
  // A failed fork, a failed wait and a child killed by a signal all give -1, which no exit code
  // from 0 to 255 can be mistaken for.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs in the child, where a failed test check would not reach the parent's test run, so the
// outcome is returned as a number. An open search may be left behind, because the process ends
// right afterwards.
int ExpectListingDenied(const std::string& folder) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(DecodeUtf8(folder + "/*").c_str(), &data);
  if (search != INVALID_HANDLE_VALUE) return 1;
  return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
}

// Uses 3 and 4 for its failures, so they cannot be confused with the 1 and 2 of the listing check.
int ExpectParentStillListed(const std::string& folder) {
  // The locked folder itself is described from its parent, which can be read.
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(DecodeUtf8(folder).c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return 3;
  FindClose(search);
  return data.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY ? 0 : 4;
}

// Locks a folder by its mode and looks at it as another user: its contents must be refused, while
// the folder's own record must still be available.
TEST(PosixFindFiles, FolderThatCannotBeListedGivesAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempFolder tree;
  const std::string locked = tree / "locked";
  // Mode 0700 with root as the owner leaves user 65534 no right to read or enter the folder.
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  WriteFile(locked + "/secret", 1);
  const int denied = RunUnprivileged(ExpectListingDenied, locked);
  // 99 says that the identity could not be changed, which tells nothing about the listing, so it
  // skips the test.
  if (denied == 99) GTEST_SKIP() << "cannot switch to user 65534";
  EXPECT_EQ(denied, 0) << "1: listed anyway, 2: another error than 5";
  EXPECT_EQ(RunUnprivileged(ExpectParentStillListed, locked), 0);
  // Root itself lists it: the refusal comes from the permissions.
  EXPECT_TRUE(ListFolder(locked).opened);
}



// Writes the low byte and then a zero, which is UTF-16LE for ASCII only; other characters would
// come out wrong.
void PutUtf16(const std::string& ascii, std::vector<unsigned char>* out) {
  for (char c : ascii) {
    out->push_back(static_cast<unsigned char>(c));
    out->push_back(0);
  }
}

// Lowest byte first: 0xA000000C in 4 bytes becomes 0C 00 00 A0. With fewer bytes the upper part of
// the value is dropped.
void PutLittle(uint32_t value, int bytes, std::vector<unsigned char>* out) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A REPARSE_DATA_BUFFER: a junction (mount point tag) or a symbolic link to an absolute target.
std::vector<unsigned char> ReparseBuffer(bool junction, const std::string& substitute, const std::string& print) {
  std::vector<unsigned char> names;
  PutUtf16(substitute, &names);
  if (junction) names.insert(names.end(), {0, 0});
  const size_t printOffset = names.size();
  PutUtf16(print, &names);
  if (junction) names.insert(names.end(), {0, 0});
  // Lengths are in bytes and leave out the terminating zeros.
  const uint32_t substituteLength = static_cast<uint32_t>(substitute.size() * 2);
  const uint32_t printLength = static_cast<uint32_t>(print.size() * 2);
  std::vector<unsigned char> body;
  PutLittle(0, 2, &body);
  PutLittle(substituteLength, 2, &body);
  PutLittle(static_cast<uint32_t>(printOffset), 2, &body);
  PutLittle(printLength, 2, &body);
  // Only symbolic links have this field. Name offsets count from the start of the names, not from
  // the start of the body, so it does not change them.
  if (!junction) PutLittle(0, 4, &body);  // flags: absolute
  body.insert(body.end(), names.begin(), names.end());
  std::vector<unsigned char> buffer;
  PutLittle(junction ? 0xA0000003u : 0xA000000Cu, 4, &buffer);
  // The length covers only what follows the 8-byte header of tag, length and reserved field. For
  // the junction to C:\elsewhere the body is 8 + 60 = 68 bytes and the whole buffer 76.
  PutLittle(static_cast<uint32_t>(body.size()), 2, &buffer);
  PutLittle(0, 2, &buffer);
  buffer.insert(buffer.end(), body.begin(), body.end());
  return buffer;
}

// ntfs-3g may answer EIO to this write although it took effect; the read-back decides.
bool SetReparseData(const std::string& path, const std::vector<unsigned char>& data) {
  lsetxattr(path.c_str(), "system.ntfs_reparse_data", data.data(), data.size(), 0);
  // The 16 spare bytes let a longer stored value come back with its real length, which then
  // differs from the expected one. Only the length is compared, not the content.
  std::vector<unsigned char> back(data.size() + 16);
  return lgetxattr(path.c_str(), "system.ntfs_reparse_data", back.data(), back.size()) ==
         static_cast<ssize_t>(data.size());
}

// Prepares entries with real NTFS attributes, remounts the volume and checks that the listing
// passes these attributes on instead of deriving them from the POSIX file type.
TEST(PosixFindFilesOnNtfs3g, ListingShowsTheNtfsAttributes) {
  TempFolder place;
  NtfsVolume volume;
  // An empty string means that the volume is ready; otherwise the text gives the reason for
  // skipping.
  const std::string why = volume.Create(place.path());
  if (!why.empty()) GTEST_SKIP() << why;

  WriteFile(volume / "plain.txt", 1234);
  ASSERT_EQ(mkdir((volume / "packed").c_str(), 0755), 0);
  // Set before the file inside is written, because on NTFS a new file takes over compression from
  // its folder; the last checks of this test depend on that.
  ASSERT_TRUE(SetNtfsAttributes(volume / "packed", FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_DIRECTORY));
  WriteFile(volume / "packed/inside.bin", 200000);
  WriteFile(volume / "sparse.bin", 0);
  ASSERT_EQ(truncate((volume / "sparse.bin").c_str(), static_cast<off_t>(5) << 30), 0);
  ASSERT_EQ(mkdir((volume / "junction").c_str(), 0755), 0);
  ASSERT_TRUE(SetReparseData(volume / "junction", ReparseBuffer(true, "\\??\\C:\\elsewhere", "C:\\elsewhere")));
  WriteFile(volume / "link.txt", 0);
  ASSERT_TRUE(SetReparseData(volume / "link.txt", ReparseBuffer(false, "\\??\\C:\\target.txt", "C:\\target.txt")));
  ASSERT_TRUE(volume.Remount());

  const Listing root = ListFolder(volume.root());
  ASSERT_TRUE(root.opened) << root.firstError;
  EXPECT_TRUE(root.errors.empty());
  // Required and forbidden bits instead of an exact value, so that additional bits set by the
  // volume do not fail the test. A bit in neither mask is not checked.
  struct Case {
    const char* name;
    DWORD mustHave;
    DWORD mustLack;
    uint64_t size;
  };
  // Unlike on an ordinary file system, the sparse file must not carry the normal bit here.
  const Case cases[] = {
      {"plain.txt", FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 1234},
      {"packed", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_COMPRESSED, FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"sparse.bin", FILE_ATTRIBUTE_SPARSE_FILE, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL, 5ULL << 30},
      {"junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0, 0},
      {"link.txt", FILE_ATTRIBUTE_REPARSE_POINT, FILE_ATTRIBUTE_DIRECTORY, 0},
      {".", FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_REPARSE_POINT, 0},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.name);
    const auto found = root.entries.find(expected.name);
    ASSERT_NE(found, root.entries.end());
    EXPECT_EQ(found->second.dwFileAttributes & expected.mustHave, expected.mustHave);
    EXPECT_EQ(found->second.dwFileAttributes & expected.mustLack, 0u);
    EXPECT_EQ(Size(found->second), expected.size);
  }
  const Listing packed = ListFolder(volume / "packed");
  ASSERT_EQ(packed.entries.count("inside.bin"), 1u);
  EXPECT_NE(packed.entries.at("inside.bin").dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED, 0u);
  EXPECT_EQ(Size(packed.entries.at("inside.bin")), 200000u);
}

// Makes one entry unreadable in the middle of a search and checks that it gives one error with its
// name in the record, and that the next call continues with the entry after it.
TEST(PosixFindFilesOnNtfs3g, AFailedEntryIsReportedAndTheListingGoesOn) {
  TempFolder place;
  NtfsVolume volume;
  const std::string why = volume.Create(place.path());
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir((volume / "walk").c_str(), 0755), 0);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(volume / "walk" + "/" + name, 1);
  struct stat st;
  ASSERT_EQ(lstat((volume / "walk/b.txt").c_str(), &st), 0);  // known to the kernel as a file

  WIN32_FIND_DATAW data;
  // Opened before b.txt is changed. The first record is ".", so b.txt has not been described when
  // the change happens.
  HANDLE search = FindFirstFileW(Wide(volume / "walk/*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // b.txt turns into a reparse point behind the kernel's back: its next lookup fails with EIO.
  ASSERT_TRUE(SetReparseData(volume / "walk/b.txt", ReparseBuffer(false, "\\??\\C:\\t", "C:\\t")));

  std::vector<std::string> names = {EncodeUtf8(data.cFileName)};
  std::vector<DWORD> errors;
  // Five results and the end are expected; the limit of 50 stops a listing that would repeat the
  // failing entry forever.
  for (int calls = 0; calls < 50; ++calls) {
    if (FindNextFileW(search, &data)) {
      names.push_back(EncodeUtf8(data.cFileName));
      continue;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_NO_MORE_FILES) break;
    errors.push_back(error);
    // The record names the entry that the listing has stepped past.
    names.push_back("<failed " + EncodeUtf8(data.cFileName) + ">");
  }
  FindClose(search);
  // Compared as a sequence, so the position of the failure counts too: after b.txt failed, c.txt
  // must still follow, and b.txt must not come again.
  const std::vector<std::string> expected = {".", "..", "a.txt", "<failed b.txt>", "c.txt"};
  EXPECT_EQ(names, expected);
  // Exactly one error, and it is the Windows counterpart of EIO.
  EXPECT_EQ(errors, std::vector<DWORD>{ERROR_IO_DEVICE});
}

}  // namespace
