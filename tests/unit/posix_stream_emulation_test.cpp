// The stream emulation (EmuFindFirstStream / EmuFindNextStream / EmuFindStreamClose over
// the layer's NtQueryInformationFile) on real files, held against the system's own stream
// functions as the calculator looks them up: same streams, same order, same end.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "posix_ntfs_volume.h"
#include "posix_test_files.h"
#include "streams/stream_emulation.h"
#include "streams/stream_functions.h"
#include "text_codec.h"

namespace {

using StreamList = std::vector<std::pair<std::wstring, int64_t>>;

HANDLE HandleOf(intptr_t id) { return reinterpret_cast<HANDLE>(id); }

// The system's set, taken the way the calculator takes it on version 6 and later.
StreamFunctions SystemSet() {
  StreamFunctions set;
  HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
  set.findFirstStream = reinterpret_cast<FindFirstStreamFunction>(GetProcAddress(kernel, "FindFirstStreamW"));
  set.findNextStream = reinterpret_cast<FindNextStreamFunction>(GetProcAddress(kernel, "FindNextStreamW"));
  set.findStreamClose = reinterpret_cast<FindStreamCloseFunction>(GetProcAddress(kernel, "FindClose"));
  return set;
}

StreamFunctions EmulatedSet() { return StreamFunctions{EmuFindFirstStream, EmuFindNextStream, EmuFindStreamClose}; }

struct Listing {
  bool opened = false;
  DWORD firstError = 0;
  StreamList streams;
  DWORD endError = 0;
};

// One whole search as the stream loops run it, with a check that the end repeats.
Listing ListWith(const StreamFunctions& set, const std::string& path) {
  Listing result;
  WIN32_FIND_STREAM_DATA record;
  std::memset(&record, 0xA5, sizeof(record));
  SetLastError(0);
  HANDLE search = set.findFirstStream(W(path).c_str(), FindStreamInfoStandard, &record, 0);
  if (search == INVALID_HANDLE_VALUE) {
    result.firstError = GetLastError();
    return result;
  }
  result.opened = true;
  do {
    result.streams.emplace_back(record.cStreamName, record.StreamSize.QuadPart);
    std::memset(&record, 0xA5, sizeof(record));
    if (result.streams.size() > 5000) break;  // a list that never ends
  } while (set.findNextStream(search, &record));
  result.endError = GetLastError();
  SetLastError(0);
  EXPECT_FALSE(set.findNextStream(search, &record)) << path;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF)) << path;
  EXPECT_TRUE(set.findStreamClose(search)) << path;
  return result;
}

class PosixStreamEmulation : public ::testing::Test {
 protected:
  void SetUp() override {
    // lastSearchId is process-wide and other tests of this process may have begun
    // searches already; the ids are only predictable from a known start.
    lastSearchId = 0;
    ASSERT_TRUE(streamSearches.empty()) << "a search of an earlier test was left open";
    system_ = SystemSet();
    ASSERT_NE(system_.findFirstStream, nullptr);
    ASSERT_NE(system_.findNextStream, nullptr);
    ASSERT_NE(system_.findStreamClose, nullptr);
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    const std::string probe = dir_ + "/probe";
    WriteFile(probe, 0);
    if (lsetxattr(probe.c_str(), "user.probe", "x", 1, 0) != 0) {
      GTEST_SKIP() << "the temp folder's file system keeps no user xattrs: " << strerror(errno);
    }
    unlink(probe.c_str());
  }
  void TearDown() override {
    EXPECT_TRUE(streamSearches.empty()) << "the test left a search open";
  }

  // A file of `size` bytes with the given user.* attributes.
  std::string File(const std::string& name, size_t size,
                   const std::vector<std::pair<std::string, std::string>>& streams = {}) {
    const std::string path = dir_ + "/" + name;
    WriteFile(path, size);
    for (const auto& s : streams) SetXattr(path, s.first, s.second);
    return path;
  }

  TempFolder temp_{"dirometer_emulation"};
  std::string dir_;
  StreamFunctions system_;
};

TEST_F(PosixStreamEmulation, BothSetsGiveTheSameStreamsOnTheSameEntries) {
  const std::string folder = dir_ + "/tagged";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  SetXattr(folder, "user.meta", "0123456789");
  SetXattr(folder, "user.second", "");
  // Opened without the reparse flag, a link is followed, as the system follows a junction.
  const std::string folderLink = dir_ + "/link-to-tagged";
  const std::string fileLink = dir_ + "/link-to-a.txt";
  ASSERT_EQ(symlink("tagged", folderLink.c_str()), 0);
  ASSERT_EQ(symlink("a.txt", fileLink.c_str()), 0);
  const struct {
    std::string path;
    bool isFile;
    int64_t ownSize;
    size_t named;
  } cases[] = {
      {File("plain.txt", 1000), true, 1000, 0},
      {File("empty", 0), true, 0, 0},
      {File("a.txt", 1000, {{"user.info", std::string(20, 'i')}}), true, 1000, 1},
      {File("many", 4321,
            {{"user.one", "1"},
             {"user.zero", ""},
             {"user.x:y", "colon"},
             {"user.\xFF\xFE", "bytes"},
             {"user.line\nbreak", "nl"},
             {"user.smile\xF0\x9F\x98\x80", "astral"},
             {"user." + std::string(250, 'L'), std::string(1500, 'v')}}),
       true, 4321, 7},
      {File("a:b:c.txt", 3, {{"user.s", "12345"}}), true, 3, 1},
      {folder, false, 0, 2},
      {folderLink, false, 0, 2},
      {fileLink, true, 1000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Listing system = ListWith(system_, c.path);
    const Listing emulated = ListWith(EmulatedSet(), c.path);
    ASSERT_TRUE(system.opened) << system.firstError;
    ASSERT_TRUE(emulated.opened) << emulated.firstError;
    EXPECT_EQ(emulated.streams, system.streams);
    EXPECT_EQ(emulated.endError, static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_EQ(system.endError, static_cast<DWORD>(ERROR_HANDLE_EOF));
    ASSERT_EQ(emulated.streams.size(), c.named + (c.isFile ? 1 : 0));
    if (c.isFile) {
      // The unnamed data stream comes first, with the file's own size.
      EXPECT_EQ(emulated.streams[0], std::make_pair(std::wstring(L"::$DATA"), c.ownSize));
    }
    for (size_t i = c.isFile ? 1 : 0; i < emulated.streams.size(); ++i) {
      const std::wstring& name = emulated.streams[i].first;
      ASSERT_GE(name.size(), 8u);
      EXPECT_EQ(name[0], L':');
      EXPECT_EQ(name.find(L':', 1), name.size() - 6) << "a second colon inside the name";
      EXPECT_EQ(name.substr(name.size() - 6), L":$DATA");
    }
  }
}

TEST_F(PosixStreamEmulation, FirstSearchOfTheRunIsHandleFourAndEndsWithEndOfList) {
  const std::string file = File("a.txt", 1000, {{"user.info", std::string(20, 'i')}});
  WIN32_FIND_STREAM_DATA record;
  HANDLE search = EmuFindFirstStream(W(file).c_str(), FindStreamInfoStandard, &record, 0);
  ASSERT_EQ(search, HandleOf(4));
  EXPECT_EQ(lastSearchId, 4);
  ASSERT_EQ(streamSearches.size(), 1u);
  EXPECT_EQ(streamSearches.count(4), 1u);
  EXPECT_EQ(std::wstring(record.cStreamName), L"::$DATA");
  EXPECT_EQ(record.StreamSize.QuadPart, 1000);

  ASSERT_TRUE(EmuFindNextStream(search, &record));
  EXPECT_EQ(std::wstring(record.cStreamName), L":info:$DATA");
  EXPECT_EQ(record.StreamSize.QuadPart, 20);
  for (int i = 0; i < 4; ++i) {
    SetLastError(0);
    EXPECT_FALSE(EmuFindNextStream(search, &record));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF)) << "call " << i;
  }
  EXPECT_TRUE(EmuFindStreamClose(search));
  EXPECT_TRUE(streamSearches.empty());
  // The id is no longer known: refused, not followed, and the last error left alone.
  SetLastError(12345);
  EXPECT_FALSE(EmuFindStreamClose(search));
  EXPECT_FALSE(EmuFindNextStream(search, &record));
  EXPECT_EQ(GetLastError(), 12345u);
}

TEST_F(PosixStreamEmulation, FailedStartUsesUpItsId) {
  const std::string file = File("f", 5, {{"user.s", "v"}});
  const struct {
    std::string path;
    DWORD error;
  } missing[] = {
      {dir_ + "/missing", ERROR_FILE_NOT_FOUND},
      {file + "/below", ERROR_PATH_NOT_FOUND},
      {dir_ + "/gone/deeper", ERROR_PATH_NOT_FOUND},
  };
  WIN32_FIND_STREAM_DATA record;
  LONG expectedId = 0;
  for (const auto& m : missing) {
    SCOPED_TRACE(m.path);
    SetLastError(0);
    EXPECT_EQ(EmuFindFirstStream(W(m.path).c_str(), FindStreamInfoStandard, &record, 0), INVALID_HANDLE_VALUE);
    // The error is the one opening the path gave, as the system set gives it.
    EXPECT_EQ(GetLastError(), m.error);
    expectedId += 4;
    EXPECT_EQ(lastSearchId, expectedId);
    EXPECT_TRUE(streamSearches.empty());
    SetLastError(0);
    EXPECT_EQ(system_.findFirstStream(W(m.path).c_str(), FindStreamInfoStandard, &record, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), m.error);
  }
  HANDLE search = EmuFindFirstStream(W(file).c_str(), FindStreamInfoStandard, &record, 0);
  EXPECT_EQ(search, HandleOf(expectedId + 4));
  EXPECT_TRUE(EmuFindStreamClose(search));

  // From a fresh start: one failure, then the next search is 8.
  lastSearchId = 0;
  EXPECT_EQ(EmuFindFirstStream(W(dir_ + "/missing").c_str(), FindStreamInfoStandard, &record, 0),
            INVALID_HANDLE_VALUE);
  search = EmuFindFirstStream(W(file).c_str(), FindStreamInfoStandard, &record, 0);
  EXPECT_EQ(search, HandleOf(8));
  EXPECT_EQ(std::wstring(record.cStreamName), L"::$DATA");
  EXPECT_EQ(record.StreamSize.QuadPart, 5);
  EXPECT_TRUE(EmuFindStreamClose(search));
  EXPECT_FALSE(EmuFindStreamClose(HandleOf(4)));
}

TEST_F(PosixStreamEmulation, FolderWithoutNamedStreamsGivesNoSearch) {
  const std::string empty = dir_ + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  const std::string full = dir_ + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  WriteFile(full + "/inside", 100);  // contents are no streams of the folder
  const std::string notStreams = dir_ + "/other";
  ASSERT_EQ(mkdir(notStreams.c_str(), 0755), 0);
  SetXattr(notStreams, "trusted.hidden", "t");  // only user.* attributes are streams

  LONG expectedId = 0;
  for (const std::string& folder : {empty, full, notStreams}) {
    SCOPED_TRACE(folder);
    WIN32_FIND_STREAM_DATA record;
    EXPECT_EQ(EmuFindFirstStream(W(folder).c_str(), FindStreamInfoStandard, &record, 0), INVALID_HANDLE_VALUE);
    expectedId += 4;
    EXPECT_EQ(lastSearchId, expectedId);
    EXPECT_TRUE(streamSearches.empty());
    const Listing system = ListWith(system_, folder);
    EXPECT_FALSE(system.opened);
  }
  // A stream makes the same folder listable, its named stream first.
  SetXattr(empty, "user.meta", "0123456789");
  const Listing emulated = ListWith(EmulatedSet(), empty);
  ASSERT_TRUE(emulated.opened);
  EXPECT_EQ(emulated.streams, (StreamList{{L":meta:$DATA", 10}}));
}

TEST_F(PosixStreamEmulation, OpenSearchesAreIndependentAndWorkOnTheirCopy) {
  const std::string first = File("first", 11, {{"user.a", "1"}, {"user.b", "22"}});
  const std::string second = File("second", 22, {{"user.c", "333"}});
  WIN32_FIND_STREAM_DATA one;
  WIN32_FIND_STREAM_DATA two;
  HANDLE a = EmuFindFirstStream(W(first).c_str(), FindStreamInfoStandard, &one, 0);
  HANDLE b = EmuFindFirstStream(W(second).c_str(), FindStreamInfoStandard, &two, 0);
  ASSERT_EQ(a, HandleOf(4));
  ASSERT_EQ(b, HandleOf(8));
  EXPECT_EQ(one.StreamSize.QuadPart, 11);
  EXPECT_EQ(two.StreamSize.QuadPart, 22);

  // Changes after the start are not seen: the list was copied by the one query.
  ASSERT_EQ(lremovexattr(first.c_str(), "user.a"), 0);
  ASSERT_EQ(lremovexattr(first.c_str(), "user.b"), 0);
  SetXattr(second, "user.later", "x");

  StreamList fromA;
  StreamList fromB;
  while (EmuFindNextStream(b, &two)) fromB.emplace_back(two.cStreamName, two.StreamSize.QuadPart);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  while (EmuFindNextStream(a, &one)) fromA.emplace_back(one.cStreamName, one.StreamSize.QuadPart);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  std::sort(fromA.begin(), fromA.end());
  EXPECT_EQ(fromA, (StreamList{{L":a:$DATA", 1}, {L":b:$DATA", 2}}));
  EXPECT_EQ(fromB, (StreamList{{L":c:$DATA", 3}}));

  // Closing one leaves the other usable.
  EXPECT_TRUE(EmuFindStreamClose(b));
  SetLastError(0);
  EXPECT_FALSE(EmuFindNextStream(a, &one));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_FALSE(EmuFindStreamClose(b));
  EXPECT_TRUE(EmuFindStreamClose(a));
}

// ---- a real ntfs-3g volume -------------------------------------------------------------


// Record sizes in the native list: 24 bytes of header, then the UTF-16 name; entries
// start 8-byte aligned. ":NAME:$DATA" with a NAME of 240 characters is 247 characters.
constexpr size_t kNameLength = 240;
constexpr size_t ListBytes(size_t named) {
  return named == 0 ? 38 : 40 + 520 * (named - 1) + (24 + 2 * (kNameLength + 7));
}
static_assert(ListBytes(125) <= kStreamListCapacity, "125 streams fit the emulation's buffer");
static_assert(ListBytes(126) > kStreamListCapacity, "126 streams do not");

TEST(PosixStreamEmulationOnNtfs3g, ListBeyondTheBufferFailsTheStartWhileTheSystemSetListsAll) {
  const TempFolder place("dirometer_emulation_ntfs");  // removed after the volume is unmounted
  const std::string folder = place.path();
  ASSERT_FALSE(folder.empty());
  {
    NtfsVolume volume;
    const std::string reason = volume.Create(folder);
    if (!reason.empty()) GTEST_SKIP() << "no ntfs-3g volume: " << reason;
    lastSearchId = 0;  // process-wide; the ids below are counted from here
    const StreamFunctions system = SystemSet();
    // Two files on either side of the 65536-byte limit.
    for (size_t named : {size_t{125}, size_t{126}}) {
      SCOPED_TRACE(named);
      const std::string file = volume.root() + "/many" + std::to_string(named);
      WriteFile(file, 7);
      StreamList expected = {{L"::$DATA", 7}};
      for (size_t i = 0; i < named; ++i) {
        std::string name = std::to_string(i) + "_";
        name += std::string(kNameLength - name.size(), 's');
        const std::string value(i % 50, 'v');
        SetXattr(file, "user." + name, value);
        expected.emplace_back(W(":" + name + ":$DATA"), static_cast<int64_t>(value.size()));
      }
      const Listing bySystem = ListWith(system, file);
      ASSERT_TRUE(bySystem.opened) << bySystem.firstError;
      ASSERT_EQ(bySystem.streams.size(), named + 1);
      EXPECT_EQ(bySystem.streams[0], expected[0]);
      StreamList sortedSystem(bySystem.streams.begin() + 1, bySystem.streams.end());
      StreamList sortedExpected(expected.begin() + 1, expected.end());
      std::sort(sortedSystem.begin(), sortedSystem.end());
      std::sort(sortedExpected.begin(), sortedExpected.end());
      EXPECT_EQ(sortedSystem, sortedExpected);

      const LONG before = lastSearchId;
      const Listing emulated = ListWith(EmulatedSet(), file);
      EXPECT_EQ(lastSearchId, before + 4);
      if (ListBytes(named) <= kStreamListCapacity) {
        ASSERT_TRUE(emulated.opened);
        EXPECT_EQ(emulated.streams, bySystem.streams);
      } else {
        // The whole search fails: not even the streams that would have fitted are listed.
        EXPECT_FALSE(emulated.opened);
        EXPECT_TRUE(emulated.streams.empty());
      }
      EXPECT_TRUE(streamSearches.empty());
    }
  }
}

}  // namespace
