// The FILE_STREAM_INFORMATION chain written from a stream list: layout, alignment, and
// the whole entries that fit a short buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "posix_buffer_readers.h"
#include "stream_records.h"

namespace {

TEST(PosixStreamRecords, LayoutAlignmentAndPartialLists) {
  const std::vector<StreamEntry> streams = {
      {L"::$DATA", 5}, {L":a:$DATA", 0}, {L":\x1F600:$DATA", 9}, {L":long name:$DATA", 16}};
  // 24 + 14 = 38 -> next at 40; 24 + 16 = 40 -> 80; 24 + 18 = 42 -> 128; 24 + 32 = 56 -> ends at 184.
  std::vector<uint8_t> out(256, 0xEE);
  bool complete = false;
  const size_t used = WriteStreamRecords(streams, out.data(), out.size(), &complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(used, 184u);
  EXPECT_EQ(GetU32(&out[0]), 40u);
  EXPECT_EQ(GetU32(&out[4]), 14u);
  EXPECT_EQ(GetU64(&out[8]), 5u);
  EXPECT_EQ(GetU64(&out[16]), 8u);
  EXPECT_EQ(out[24], ':');
  EXPECT_EQ(out[25], 0);
  EXPECT_EQ(out[38], 0);  // padding is zeroed
  EXPECT_EQ(out[39], 0);
  EXPECT_EQ(GetU32(&out[40]), 40u);
  EXPECT_EQ(GetU64(&out[40 + 16]), 0u);
  EXPECT_EQ(GetU32(&out[80]), 48u);
  EXPECT_EQ(GetU32(&out[84]), 18u);
  EXPECT_EQ(GetU64(&out[80 + 16]), 16u);
  EXPECT_EQ(out[80 + 26], 0x3D);  // U+1F600 as D83D DE00, little-endian
  EXPECT_EQ(out[80 + 27], 0xD8);
  EXPECT_EQ(out[80 + 28], 0x00);
  EXPECT_EQ(out[80 + 29], 0xDE);
  EXPECT_EQ(GetU32(&out[128]), 0u);
  EXPECT_EQ(out[184], 0xEE);  // nothing after the last entry

  StreamList expected;
  for (const StreamEntry& e : streams) expected.emplace_back(e.name, e.size);
  EXPECT_EQ(ParseRecords(out.data(), used), expected);

  // Each capacity keeps exactly the whole entries that end within it.
  const struct {
    size_t capacity;
    size_t used;
    size_t entries;
  } cuts[] = {{0, 0, 0}, {37, 0, 0}, {38, 38, 1}, {79, 38, 1}, {80, 80, 2}, {121, 80, 2},
              {122, 122, 3}, {183, 122, 3}, {184, 184, 4}};
  for (const auto& cut : cuts) {
    std::vector<uint8_t> small(cut.capacity + 8, 0xEE);
    bool whole = true;
    const size_t n = WriteStreamRecords(streams, small.data(), cut.capacity, &whole);
    EXPECT_EQ(n, cut.used) << cut.capacity;
    EXPECT_EQ(whole, cut.entries == streams.size()) << cut.capacity;
    const StreamList parsed = ParseRecords(small.data(), n);
    EXPECT_EQ(parsed, StreamList(expected.begin(), expected.begin() + cut.entries)) << cut.capacity;
    for (size_t i = cut.capacity; i < small.size(); ++i) ASSERT_EQ(small[i], 0xEE) << cut.capacity;
  }
  bool whole = false;
  EXPECT_EQ(WriteStreamRecords({}, out.data(), out.size(), &whole), 0u);
  EXPECT_TRUE(whole);
}

}  // namespace
