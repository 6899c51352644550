// Multi-sector fixups of file records and index blocks.
#include "update_sequence.h"

#include "little_endian.h"

bool ApplyUpdateSequence(uint8_t* bytes, size_t size) {
  if (size < kUpdateSequenceStride || size % kUpdateSequenceStride != 0) return false;
  const size_t arrayAt = ReadLittleEndian(bytes + 4, 2);
  const size_t count = ReadLittleEndian(bytes + 6, 2);
  // The array holds the check value and then one pair of bytes per block, so 1024 bytes need a
  // count of 3.
  if (count != size / kUpdateSequenceStride + 1 || arrayAt % 2 != 0 || arrayAt + 2 * count > size) return false;
  const uint8_t* check = bytes + arrayAt;
  for (size_t i = 1; i < count; ++i) {
    uint8_t* end = bytes + i * kUpdateSequenceStride - 2;
    // Blocks before a mismatch have already been restored, so false can leave the buffer partly
    // changed.
    if (end[0] != check[0] || end[1] != check[1]) return false;
    end[0] = check[2 * i];
    end[1] = check[2 * i + 1];
  }
  return true;
}
