#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "posix_ntfs_structures.h"
#include "update_sequence.h"

namespace {

TEST(UpdateSequenceTest, PutsEachBlocksBytesBack) {
  for (size_t size : {512u, 1024u, 4096u}) {
    std::vector<uint8_t> original(size);
    for (size_t i = 0; i < size; ++i) original[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> protectedBytes = original;
    ProtectUpdateSequence(protectedBytes, 0x28);
    ASSERT_TRUE(ApplyUpdateSequence(protectedBytes.data(), protectedBytes.size()));
    // All but the header's array fields and the array itself are as before.
    for (size_t i = 0x28 + 2 * (size / 512 + 1); i < size; ++i) ASSERT_EQ(original[i], protectedBytes[i]) << i;
  }
}

TEST(UpdateSequenceTest, TornOrMisshapenStructures) {
  std::vector<uint8_t> good(1024, 0x11);
  ProtectUpdateSequence(good, 0x28);
  struct Case {
    size_t at;
    uint64_t value;
    int bytes;
  };
  const Case cases[] = {
      {1022, 0x4243, 2},  // the second block written apart from the first
      {6, 2, 2},          // a count that leaves a block unguarded
      {4, 0x3FF, 2},      // the array at an odd offset
      {4, 1020, 2},       // the array past the end
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    Put(bad, c.at, c.value, c.bytes);
    EXPECT_FALSE(ApplyUpdateSequence(bad.data(), bad.size())) << c.at;
  }
  std::vector<uint8_t> copy = good;
  EXPECT_FALSE(ApplyUpdateSequence(copy.data(), 1000));  // no multiple of 512
  EXPECT_TRUE(ApplyUpdateSequence(copy.data(), copy.size()));
}

}  // namespace
