// Named streams over user.* extended attributes: FindFirstStreamW / FindNextStreamW and the
// FILE_STREAM_INFORMATION chain of NtQueryInformationFile, two views of one stream list,
// on real files in temporary folders (and on a real ntfs-3g volume when possible).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "layer_objects.h"
#include "stream_paths.h"
#include "stream_records.h"
#include "text_codec.h"
#include "utf16.h"
#include "posix_buffer_readers.h"
#include "posix_ntfs_volume.h"
#include "posix_test_files.h"
#include "win32_posix.h"

namespace {

// Creates files, folders and links with known attributes and reads their streams back in two ways:
// ListViaFind walks a search to its end, ListViaQuery opens a handle and parses the record chain
// from one query. Both return a StreamList, so most checks compare the two lists directly, order
// included. The helpers prefill their buffers with filler bytes, so that fields left unwritten or
// writes past the end show up. The PosixStreams fixture skips its tests where the temporary folder
// takes no user attributes, and tests needing far more attribute space run on an ntfs-3g volume.
struct FindResult {
  bool opened = false;
  DWORD firstError = 0;
  StreamList streams;
  DWORD endError = 0;
};

// A search that does not start returns with opened false, its error in firstError and no streams.
// Otherwise the first call has already delivered an entry, which is why the loop stores before it
// asks for the next.
FindResult ListViaFind(const std::string& path) {
  FindResult result;
  WIN32_FIND_STREAM_DATA data;
  // With filler in the record, a name written without its terminator would run on into stray
  // characters and fail the comparison.
  std::memset(&data, 0xAB, sizeof(data));
  SetLastError(0);
  HANDLE search = FindFirstStreamW(W(path).c_str(), FindStreamInfoStandard, &data, 0);
  if (search == INVALID_HANDLE_VALUE) {
    result.firstError = GetLastError();
    return result;
  }
  result.opened = true;
  do {
    result.streams.emplace_back(data.cStreamName, data.StreamSize.QuadPart);
    // Refilled for each entry, so that a call reporting success without writing cannot pass off
    // the previous stream as a new one.
    std::memset(&data, 0xAB, sizeof(data));
  } while (FindNextStreamW(search, &data));
  // Read before FindClose, which may set a last error of its own.
  result.endError = GetLastError();
  EXPECT_TRUE(FindClose(search));
  return result;
}

// The buffer is 64 bytes longer than the length given to the query, and information tells how much
// of it holds records. The streams stay empty when the query gives neither success nor an
// overflow.
struct QueryResult {
  bool opened = false;
  NTSTATUS status = -1;
  size_t information = 0;
  std::vector<uint8_t> buffer;
  StreamList streams;
};

QueryResult ListViaQuery(const std::string& path, size_t length = 65536) {
  QueryResult result;
  // No access rights are asked for, as only metadata is read. FILE_FLAG_BACKUP_SEMANTICS is what
  // lets CreateFileW open a folder, so the same helper serves files and folders.
  HANDLE file = CreateFileW(W(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return result;
  result.opened = true;
  result.buffer.assign(length + 64, 0xCD);  // the tail shows writes past `length`
  IO_STATUS_BLOCK status;
  // Both fields start with values that give away a call that leaves them unset: the status must
  // equal the returned one, and 0xDEAD (57005) is above the short lengths that some tests pass.
  status.Status = -1;
  status.Information = 0xDEAD;
  result.status = NtQueryInformationFile(file, &status, result.buffer.data(), static_cast<ULONG>(length),
                                         FileStreamInformation);
  EXPECT_EQ(status.Status, result.status);
  result.information = status.Information;
  EXPECT_LE(result.information, length);
  // Checks the 64 filler bytes behind the given length and stops at the first changed one, so that
  // an overrun is reported once.
  for (size_t i = length; i < result.buffer.size(); ++i) {
    if (result.buffer[i] != 0xCD) {
      ADD_FAILURE() << "byte " << i << " written past the given length";
      break;
    }
  }
  // An overflow still leaves whole records at the front. Parsing is bounded by information, not by
  // the length, because filler follows the last record.
  if (result.status == STATUS_SUCCESS || result.status == STATUS_BUFFER_OVERFLOW) {
    result.streams = ParseRecords(result.buffer.data(), result.information);
  }
  CloseHandle(file);
  return result;
}

// GoogleTest builds a new fixture object for each test, and with it a new TempFolder, so tests can
// reuse short file names without meeting each other's files.
class PosixStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    // Setting an attribute on a throwaway file is the direct way to learn whether this file system
    // supports them. The file is removed again before the test body starts.
    const std::string probe = dir_ + "/probe";
    WriteFile(probe, "");
    if (lsetxattr(probe.c_str(), "user.probe", "x", 1, 0) != 0) {
      GTEST_SKIP() << "the temp folder's file system keeps no user xattrs: " << strerror(errno);
    }
    unlink(probe.c_str());
  }
  TempFolder temp_{"dirometer_streams"};
  std::string dir_;
};

// ---- real files ----------------------------------------------------------------------

TEST_F(PosixStreams, FileListsItsUnnamedStreamFirstThenEveryUserXattr) {
  const std::string file = dir_ + "/data.txt";
  WriteFile(file, "hello world");
  SetXattr(file, "user.one", "abc");
  SetXattr(file, "user.empty", "");
  SetXattr(file, "user.big", std::string(1500, 'x'));
  // Linux lets only a process with CAP_SYS_ADMIN set trusted.* attributes, so this test has to run
  // with that privilege.
  ASSERT_EQ(lsetxattr(file.c_str(), "trusted.hidden", "z", 1, 0), 0);  // not a stream

  const FindResult found = ListViaFind(file);
  ASSERT_TRUE(found.opened) << found.firstError;
  EXPECT_EQ(found.endError, static_cast<DWORD>(ERROR_HANDLE_EOF));
  // The unnamed stream plus three user.* attributes; counting trusted.hidden would give 5.
  ASSERT_EQ(found.streams.size(), 4u);
  EXPECT_EQ(found.streams[0], std::make_pair(std::wstring(L"::$DATA"), int64_t{11}));
  // The order of attributes is up to the file system, so the named streams are sorted before
  // comparing. The unnamed one is left out because its place at the front is checked above.
  StreamList named(found.streams.begin() + 1, found.streams.end());
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (StreamList{{L":big:$DATA", 1500}, {L":empty:$DATA", 0}, {L":one:$DATA", 3}}));

  const QueryResult queried = ListViaQuery(file);
  ASSERT_TRUE(queried.opened);
  EXPECT_EQ(queried.status, STATUS_SUCCESS);
  EXPECT_EQ(queried.streams, found.streams);  // same list, same order
}

TEST_F(PosixStreams, FindNextStreamKeepsFailingWithEndOfListUntilClosed) {
  const std::string file = dir_ + "/f";
  WriteFile(file, "1234");
  SetXattr(file, "user.s", "v");
  WIN32_FIND_STREAM_DATA data;
  HANDLE search = FindFirstStreamW(W(file).c_str(), FindStreamInfoStandard, &data, 0);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cStreamName, L"::$DATA");
  EXPECT_EQ(data.StreamSize.QuadPart, 4);
  // The search works on its copy: a stream added now is not seen.
  SetXattr(file, "user.later", "x");
  ASSERT_TRUE(FindNextStreamW(search, &data));
  EXPECT_STREQ(data.cStreamName, L":s:$DATA");
  EXPECT_EQ(data.StreamSize.QuadPart, 1);
  // The error is cleared in each round, so every failing call must set ERROR_HANDLE_EOF itself and
  // cannot pass on the value of the call before.
  for (int i = 0; i < 3; ++i) {
    SetLastError(0);
    EXPECT_FALSE(FindNextStreamW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  }
  EXPECT_TRUE(FindClose(search));
}

// The two views report an empty list differently: the search does not start and gives
// ERROR_HANDLE_EOF, while the query succeeds with 0 bytes. With one attribute, the named stream
// becomes the first entry of both.
TEST_F(PosixStreams, FolderHasOnlyNamedStreams) {
  const std::string empty = dir_ + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  const FindResult none = ListViaFind(empty);
  EXPECT_FALSE(none.opened);
  EXPECT_EQ(none.firstError, static_cast<DWORD>(ERROR_HANDLE_EOF));
  const QueryResult noneQueried = ListViaQuery(empty);
  ASSERT_TRUE(noneQueried.opened);
  EXPECT_EQ(noneQueried.status, STATUS_SUCCESS);
  EXPECT_EQ(noneQueried.information, 0u);

  const std::string tagged = dir_ + "/tagged";
  ASSERT_EQ(mkdir(tagged.c_str(), 0755), 0);
  SetXattr(tagged, "user.meta", "0123456789");
  const FindResult found = ListViaFind(tagged);
  ASSERT_TRUE(found.opened);
  EXPECT_EQ(found.streams, (StreamList{{L":meta:$DATA", 10}}));
  EXPECT_EQ(ListViaQuery(tagged).streams, found.streams);
}

TEST_F(PosixStreams, StrangeNamesSurviveBothListsAndLeadBackToTheirXattr) {
  // The file's own name holds colons; stream names hold colons, invalid UTF-8,
  // a newline, a backslash and a character beyond the BMP.
  const std::string file = dir_ + "/a:b:c.txt";
  WriteFile(file, "x");
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"user.x:y", "colon"},
      {"user.x\xEF\x80\xBAy", "stand-in"},  // U+F03A itself, shown for ':' in "user.x:y"
      {"user.\xFF\xFE", "bytes"},
      {"user.line\nbreak", "newline"},
      {"user.back\\slash", "backslash"},
      {"user.smile\xF0\x9F\x98\x80", "astral"},
      {"user." + std::string(250, 'L'), "longest"},
  };
  for (const auto& s : streams) SetXattr(file, s.first, s.second);

  const FindResult found = ListViaFind(file);
  ASSERT_TRUE(found.opened);
  ASSERT_EQ(found.streams.size(), streams.size() + 1);
  EXPECT_EQ(found.streams[0].first, L"::$DATA");
  const QueryResult queried = ListViaQuery(file);
  EXPECT_EQ(queried.status, STATUS_SUCCESS);
  EXPECT_EQ(queried.streams, found.streams);

  std::vector<std::string> reached;
  // Starts at 1 because "::$DATA" has an empty name, which SplitStreamPath refuses.
  for (size_t i = 1; i < found.streams.size(); ++i) {
    const std::wstring streamPath = W(file) + found.streams[i].first;
    std::wstring carrier;
    std::string xattr;
    ASSERT_TRUE(SplitStreamPath(streamPath.c_str(), &carrier, &xattr));
    EXPECT_EQ(EncodeUtf8(carrier.c_str()), file);
    // 64 bytes are enough for the values above; lgetxattr would fail with ERANGE on a longer one.
    char value[64] = {};
    const ssize_t n = lgetxattr(EncodeUtf8(carrier.c_str()).c_str(), xattr.c_str(), value, sizeof(value));
    ASSERT_GE(n, 0) << xattr;
    EXPECT_EQ(n, found.streams[i].second);
    reached.push_back(xattr);
  }
  std::vector<std::string> expectedNames;
  for (const auto& s : streams) expectedNames.push_back(s.first);
  // The names were reached in listing order and are expected in creation order, so both are
  // sorted. If "x:y" and its U+F03A twin led to the same attribute, one name would appear twice
  // and the other be absent.
  std::sort(reached.begin(), reached.end());
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(reached, expectedNames);

  // The astral character is one wchar_t here and a surrogate pair in the record.
  bool sawPair = false;
  // Steps by two because names start at even offsets: records are 8-byte aligned and have a
  // 24-byte header. D83D, the first half of the pair, is stored as 3D D8.
  for (size_t i = 0; i + 1 < queried.buffer.size() && i < queried.information; i += 2) {
    if (queried.buffer[i] == 0x3D && queried.buffer[i + 1] == 0xD8) sawPair = true;
  }
  EXPECT_TRUE(sawPair);
}

TEST_F(PosixStreams, RecordNameIsTerminatedRightBehindIt) {
  const std::string file = dir_ + "/t";
  WriteFile(file, "");
  SetXattr(file, "user.abc", "");
  WIN32_FIND_STREAM_DATA data;
  std::memset(&data, 0x55, sizeof(data));
  HANDLE search = FindFirstStreamW(W(file).c_str(), FindStreamInfoStandard, &data, 0);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // "::$DATA" has 7 characters, so index 7 must hold the terminator instead of the 0x55 filler.
  EXPECT_EQ(data.cStreamName[7], L'\0');
  EXPECT_EQ(data.StreamSize.QuadPart, 0);
  // Filled again so that the terminator at index 10 has to come from the second call.
  std::memset(&data, 0x55, sizeof(data));
  ASSERT_TRUE(FindNextStreamW(search, &data));
  // Built with an explicit length, so this comparison does not rely on the terminator that the
  // next line checks.
  EXPECT_EQ(std::wstring(data.cStreamName, 10), std::wstring(L":abc:$DATA"));
  EXPECT_EQ(data.cStreamName[10], L'\0');
  FindClose(search);
}

// The stream functions open a path without the reparse flag, so a final link is
// followed; only a root can be a link when the calculator asks.
TEST_F(PosixStreams, SymbolicLinksAreFollowedToTheirTargets) {
  const std::string target = dir_ + "/target";
  WriteFile(target, "target bytes");
  SetXattr(target, "user.s", "v");
  const std::string folder = dir_ + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string tagged = dir_ + "/tagged";
  ASSERT_EQ(mkdir(tagged.c_str(), 0755), 0);
  SetXattr(tagged, "user.meta", "0123456789");
  const struct {
    const char* link;
    const char* to;
    bool opened;
    DWORD firstError;
    StreamList streams;
  } cases[] = {
      {"to_file", "target", true, 0, {{L"::$DATA", 12}, {L":s:$DATA", 1}}},
      // A folder has no unnamed stream, also when reached through a link.
      {"to_folder", "folder", false, ERROR_HANDLE_EOF, {}},
      {"to_tagged", "tagged", true, 0, {{L":meta:$DATA", 10}}},
      {"dangling", "nowhere", false, ERROR_FILE_NOT_FOUND, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = dir_ + "/" + c.link;
    // The targets are relative and resolve from the folder that holds the link. symlink does not
    // need its target to exist, so the dangling case is created like the others.
    ASSERT_EQ(symlink(c.to, link.c_str()), 0);
    const FindResult found = ListViaFind(link);
    EXPECT_EQ(found.opened, c.opened);
    if (!c.opened) {
      EXPECT_EQ(found.firstError, c.firstError);
    }
    EXPECT_EQ(found.streams, c.streams);
  }
}

TEST_F(PosixStreams, FailuresGiveTheMappedError) {
  WIN32_FIND_STREAM_DATA data;
  const std::string file = dir_ + "/plain";
  WriteFile(file, "");
  // The first path lacks only its last part, the second uses a file as a folder, and the third has
  // a name of 300 bytes where Linux file systems commonly allow 255.
  const struct {
    std::string path;
    DWORD error;
  } cases[] = {
      {dir_ + "/missing", ERROR_FILE_NOT_FOUND},
      {dir_ + "/plain/below", ERROR_PATH_NOT_FOUND},
      {dir_ + "/" + std::string(300, 'n'), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindFirstStreamW(W(c.path).c_str(), FindStreamInfoStandard, &data, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  SetLastError(0);
  // The file exists here, so the refusal can come only from the info level.
  EXPECT_EQ(FindFirstStreamW(W(file).c_str(), FindStreamInfoMaxInfoLevel, &data, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(FindNextStreamW(INVALID_HANDLE_VALUE, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(PosixStreams, QueryRefusesOtherClassesAndHandles) {
  const std::string file = dir_ + "/q";
  WriteFile(file, "q");
  HANDLE handle = CreateFileW(W(file).c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  uint8_t buffer[256];
  IO_STATUS_BLOCK status{};
  // The handle is valid in this call, so the class alone causes the refusal; the calls after it
  // use the right class with a wrong handle.
  EXPECT_EQ(NtQueryInformationFile(handle, &status, buffer, sizeof(buffer), 5), STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(NtQueryInformationFile(nullptr, &status, buffer, sizeof(buffer), FileStreamInformation),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(NtQueryInformationFile(INVALID_HANDLE_VALUE, &status, buffer, sizeof(buffer), FileStreamInformation),
            STATUS_INVALID_HANDLE);
  // A stream search is a handle of another kind.
  WIN32_FIND_STREAM_DATA data;
  HANDLE search = FindFirstStreamW(W(file).c_str(), FindStreamInfoStandard, &data, 0);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(NtQueryInformationFile(search, &status, buffer, sizeof(buffer), FileStreamInformation),
            STATUS_INVALID_HANDLE);
  FindClose(search);
  CloseHandle(handle);
}

TEST_F(PosixStreams, ShortBufferKeepsTheWholeEntriesThatFit) {
  const std::string file = dir_ + "/short";
  WriteFile(file, "12345");
  SetXattr(file, "user.first", "a");
  SetXattr(file, "user.second", "bb");
  const QueryResult full = ListViaQuery(file);
  ASSERT_EQ(full.status, STATUS_SUCCESS);
  ASSERT_EQ(full.streams.size(), 3u);
  // Tries each length from 0 up to one byte short of the full list, so every run must report an
  // overflow. The records take 38, 48 and 50 bytes; if "first" is listed before "second", they
  // start at 0, 40 and 88 and the list ends at 138.
  for (size_t length = 0; length < full.information; ++length) {
    const QueryResult cut = ListViaQuery(file, length);
    EXPECT_EQ(cut.status, STATUS_BUFFER_OVERFLOW) << length;
    // Has to stop the test on failure, because the size is used below as an index into the three
    // full entries.
    ASSERT_LE(cut.streams.size(), 2u);
    EXPECT_EQ(cut.streams, StreamList(full.streams.begin(), full.streams.begin() + cut.streams.size()));
    // One more entry would not have fitted.
    const size_t nextStart = cut.information == 0 ? 0 : (cut.information + 7) / 8 * 8;
    // At length 60 only the first record fits and information is 38. The next would start at 40
    // and, with the 12 characters of ":first:$DATA", end at 40 + 24 + 24 = 88, beyond 60.
    const size_t nextEnd = nextStart + 24 + 2 * full.streams[cut.streams.size()].first.size();
    EXPECT_GT(nextEnd, length) << length;
  }
}

TEST_F(PosixStreams, StreamHandleAnswersForItsCarryingFile) {
  const std::string file = dir_ + "/carrier";
  WriteFile(file, "abc");
  SetXattr(file, "user.s", "1");
  const FindResult found = ListViaFind(file);
  // Opening the path of one stream does not narrow the query: the answer is the carrying file's
  // whole list, its unnamed stream included.
  const QueryResult viaStream = ListViaQuery(file + ":s:$DATA");
  ASSERT_TRUE(viaStream.opened);
  EXPECT_EQ(viaStream.status, STATUS_SUCCESS);
  EXPECT_EQ(viaStream.streams, found.streams);
}

// ---- a real ntfs-3g volume -------------------------------------------------------------


class PosixStreamsOnNtfs3g : public OnNtfsVolume {
 protected:
  PosixStreamsOnNtfs3g() : OnNtfsVolume("dirometer_streams") {}
};

TEST_F(PosixStreamsOnNtfs3g, ListLargerThanTheBufferOverflowsWhileFindListsAll) {
  const std::string file = volume_.root() + "/many";
  WriteFile(file, "content");
  // Each record takes 24 + 2 * (7 + 240) bytes, padded to 520; 130 of them pass 65536.
  const size_t count = 130;
  // The number in front keeps the names distinct, and the padding brings each to 240 characters
  // whatever its digits, so that all named records have the same size.
  for (size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    name += std::string(240 - name.size(), 's');
    SetXattr(file, "user." + name, std::to_string(i));
  }
  const FindResult found = ListViaFind(file);
  ASSERT_TRUE(found.opened) << found.firstError;
  ASSERT_EQ(found.streams.size(), count + 1);
  EXPECT_EQ(found.streams[0], std::make_pair(std::wstring(L"::$DATA"), int64_t{7}));

  const QueryResult queried = ListViaQuery(file, 65536);
  EXPECT_EQ(queried.status, STATUS_BUFFER_OVERFLOW);
  // The unnamed record takes 40 bytes with padding, and 125 named ones end at 40 + 124 * 520 + 518
  // = 65038, above the bound of 65016. One more would end at 65558, past the buffer.
  EXPECT_GT(queried.information, 65536u - 520u);
  EXPECT_EQ(queried.streams, StreamList(found.streams.begin(), found.streams.begin() + queried.streams.size()));
  EXPECT_LT(queried.streams.size(), found.streams.size());

  // All 130 named records end at 40 + 129 * 520 + 518 = 67638, well within 131072 bytes, so the
  // same query now succeeds with the full list.
  const QueryResult roomy = ListViaQuery(file, 1 << 17);
  EXPECT_EQ(roomy.status, STATUS_SUCCESS);
  EXPECT_EQ(roomy.streams, found.streams);
}

TEST_F(PosixStreamsOnNtfs3g, FolderStreamsAreNamedOnly) {
  const std::string sub = volume_.root() + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  // Reading firstError is enough here: it stays 0 when a search opens, so this also fails if the
  // folder lists an entry.
  EXPECT_EQ(ListViaFind(sub).firstError, static_cast<DWORD>(ERROR_HANDLE_EOF));
  const QueryResult none = ListViaQuery(sub);
  EXPECT_EQ(none.status, STATUS_SUCCESS);
  EXPECT_EQ(none.information, 0u);
  SetXattr(sub, "user.dirstream", "12");
  EXPECT_EQ(ListViaFind(sub).streams, (StreamList{{L":dirstream:$DATA", 2}}));
  EXPECT_EQ(ListViaQuery(sub).streams, (StreamList{{L":dirstream:$DATA", 2}}));
}

}  // namespace
