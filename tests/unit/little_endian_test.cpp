// Little-endian numbers in byte buffers, as reparse buffers, stream records and NTFS
// structures hold them.
#include <gtest/gtest.h>

#include <cstdint>

#include "little_endian.h"

namespace {

TEST(LittleEndian, LeastSignificantByteFirstBothWays) {
  const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(ReadLittleEndian16(bytes), 0x0201u);
  EXPECT_EQ(ReadLittleEndian32(bytes), 0x04030201u);
  EXPECT_EQ(ReadLittleEndian(bytes, 6), 0x060504030201ull);
  EXPECT_EQ(ReadLittleEndian(bytes, 8), 0x8807060504030201ull);

  uint8_t out[9] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
  WriteLittleEndian(out, 0x8807060504030201ull, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], bytes[i]) << i;
  EXPECT_EQ(out[8], 0xA5);  // nothing past the bytes asked for
  WriteLittleEndian(out, 0xFFFF1234u, 2);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(out[2], 0x03);
}

}  // namespace
