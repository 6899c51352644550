/*
 * Feeds hand-made stream lists to TakeStreamEntry and checks the names, sizes and error codes that
 * come out. RawList turns entries into bytes, SearchOver puts those into a StreamSearch that
 * stands before its first entry, and TakeAll drains it. The search carries the position from call
 * to call, so the order of the takes matters. Broken offsets and lengths must end the list just as
 * its regular end does, with ERROR_HANDLE_EOF.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streams/stream_emulation.h"

namespace {

// One entry to lay out. The overrides plant a wrong offset or length while the bytes themselves
// stay well formed; as 0 means no override, a forced 0 cannot be expressed.
struct RawEntry {
  std::u16string name;
  int64_t size;
  // 0 means: the offset to the entry that follows (or 0 for the last one).
  uint32_t nextOverride = 0;
  uint32_t nameLengthOverride = 0;
};

// Does not grow the vector: the 4 bytes at the position must exist already, which RawList ensures
// by its resize.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A stream list as the native query lays it out.
std::vector<uint8_t> RawList(const std::vector<RawEntry>& entries) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    size_t start = b.size();
    size_t length = 24 + e.name.size() * 2;
    // Entries start at multiples of 8. The 8 characters of ":a:$DATA" give 24 + 16 = 40 bytes,
    // which needs no padding; the 7 of "::$DATA" give 38, padded to 40.
    size_t padded = (length + 7) / 8 * 8;
    b.resize(start + padded, 0);
    bool last = i + 1 == entries.size();
    Put32(b, start, e.nextOverride ? e.nextOverride : (last ? 0 : static_cast<uint32_t>(padded)));
    Put32(b, start + 4, e.nameLengthOverride ? e.nameLengthOverride : static_cast<uint32_t>(e.name.size() * 2));
    // The cast to unsigned comes before the shift, so a negative size would keep its bit pattern.
    // Bytes 16 to 23 of the entry stay zero.
    for (int k = 0; k < 8; ++k) b[start + 8 + k] = static_cast<uint8_t>(static_cast<uint64_t>(e.size) >> (8 * k));
    for (size_t k = 0; k < e.name.size(); ++k) {
      b[start + 24 + 2 * k] = static_cast<uint8_t>(e.name[k]);
      b[start + 24 + 2 * k + 1] = static_cast<uint8_t>(e.name[k] >> 8);
    }
  }
  return b;
}

// The caller's bytes must fit the search's fixed buffer, as nothing checks this here.
std::unique_ptr<StreamSearch> SearchOver(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<StreamSearch> search(new StreamSearch);
  // Bytes behind the list are made nonzero, so that a read beyond validBytes does not happen on
  // zeros that look like a proper end.
  memset(search->buffer, 0xAB, sizeof(search->buffer));
  if (!bytes.empty()) memcpy(search->buffer, bytes.data(), bytes.size());
  search->validBytes = bytes.size();
  search->cursor = -1;
  search->done = 0;
  search->id = 0;
  return search;
}

std::vector<std::wstring> TakeAll(StreamSearch* search, DWORD* lastError) {
  std::vector<std::wstring> names;
  WIN32_FIND_STREAM_DATA record;
  while (TakeStreamEntry(search, &record)) {
    names.push_back(record.cStreamName);
    // Stops after 101 names, so a list that leads back into itself fails the comparison instead of
    // hanging the test.
    if (names.size() > 100) break;
  }
  *lastError = GetLastError();
  return names;
}

TEST(TakeStreamEntryTest, HandsOutEntriesUntilTheEnd) {
  auto search = SearchOver(RawList({{u"::$DATA", 1000}, {u":info:$DATA", 20}}));
  WIN32_FIND_STREAM_DATA record;
  ASSERT_EQ(1, TakeStreamEntry(search.get(), &record));
  EXPECT_EQ(std::wstring(L"::$DATA"), record.cStreamName);
  EXPECT_EQ(1000, record.StreamSize.QuadPart);
  ASSERT_EQ(1, TakeStreamEntry(search.get(), &record));
  EXPECT_EQ(std::wstring(L":info:$DATA"), record.cStreamName);
  EXPECT_EQ(20, record.StreamSize.QuadPart);
  // The end must be lasting: further calls fail too, and clearing the error first shows that each
  // one sets it anew.
  for (int i = 0; i < 3; ++i) {
    SetLastError(0);
    EXPECT_EQ(0, TakeStreamEntry(search.get(), &record));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
  }
}

struct MalformedCase {
  const char* name;
  std::vector<RawEntry> entries;
  std::vector<std::wstring> expected;
};

TEST(TakeStreamEntryTest, NeverReadsOutsideTheReturnedBytes) {
  // Two entries of 40 bytes make a list of 80. An offset of 60 leaves 20 bytes, too few for a
  // 24-byte entry header. A name of 26 bytes in the second entry would end at 40 + 24 + 26 = 90.
  // In both cases the entry before is still handed out.
  const MalformedCase cases[] = {
      {"only entry", {{u":a:$DATA", 1}}, {L":a:$DATA"}},
      {"empty name ends the list", {{u":a:$DATA", 1}, {u"", 0}, {u":c:$DATA", 1}}, {L":a:$DATA"}},
      {"next offset past the end", {{u":a:$DATA", 1, 0x7FFFFFF0}, {u":b:$DATA", 1}}, {L":a:$DATA"}},
      {"next offset into the last bytes", {{u":a:$DATA", 1, 60}, {u":b:$DATA", 1}}, {L":a:$DATA"}},
      {"name length past the end", {{u":a:$DATA", 1}, {u":b:$DATA", 1, 0, 0xFFFFFF00}}, {L":a:$DATA"}},
      {"name length just past the end", {{u":a:$DATA", 1}, {u":b:$DATA", 1, 0, 26}}, {L":a:$DATA"}},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto search = SearchOver(RawList(c.entries));
    DWORD error = 0;
    EXPECT_EQ(c.expected, TakeAll(search.get(), &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), error);
  }
  auto empty = SearchOver({});
  DWORD error = 0;
  EXPECT_TRUE(TakeAll(empty.get(), &error).empty());
}

TEST(TakeStreamEntryTest, LongNamesAreCutAt295Characters) {
  // The first entry takes 24 + 800 = 824 bytes. Cutting its name affects the record alone: the
  // next take must still go on from the full entry's offset and find ":b:$DATA".
  std::u16string longName(400, u'n');
  auto search = SearchOver(RawList({{longName, 5}, {u":b:$DATA", 1}}));
  WIN32_FIND_STREAM_DATA record;
  ASSERT_EQ(1, TakeStreamEntry(search.get(), &record));
  EXPECT_EQ(295u, wcslen(record.cStreamName));
  ASSERT_EQ(1, TakeStreamEntry(search.get(), &record));
  EXPECT_EQ(std::wstring(L":b:$DATA"), record.cStreamName);

  // The longest name that fits uncut, to catch a limit that is off by one.
  std::u16string exact(295, u'e');
  auto fits = SearchOver(RawList({{exact, 5}}));
  ASSERT_EQ(1, TakeStreamEntry(fits.get(), &record));
  EXPECT_EQ(std::wstring(295, L'e'), record.cStreamName);
}

// No search was opened under this number, so the lookup finds nothing and both calls must fail
// rather than use the handle as a pointer.
TEST(EmulatedSearchTest, UnknownHandlesAreRefused) {
  WIN32_FIND_STREAM_DATA record;
  EXPECT_FALSE(EmuFindNextStream(reinterpret_cast<HANDLE>(static_cast<intptr_t>(123456)), &record));
  EXPECT_FALSE(EmuFindStreamClose(reinterpret_cast<HANDLE>(static_cast<intptr_t>(123456))));
  EXPECT_EQ(nullptr, LookupStreamSearch(123456));
}

}  // namespace
