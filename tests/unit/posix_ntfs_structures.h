// NTFS structures laid out byte by byte as a volume holds them, for the tests of the
// parsers in formats/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline void Put(std::vector<uint8_t>& b, size_t at, uint64_t value, int bytes) {
  if (b.size() < at + bytes) b.resize(at + bytes);
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A $FILE_NAME value: parent reference, the four times, sizes, attributes, name.
inline std::vector<uint8_t> FileNameValue(uint8_t nameSpace, const std::u16string& name, uint64_t parent = 5,
                                          uint64_t dataSize = 0) {
  std::vector<uint8_t> value(0x42 + 2 * name.size(), 0);
  Put(value, 0, parent, 8);
  for (int time = 0; time < 4; ++time) Put(value, 8 + 8 * time, 0x01D0000000000000ULL + time, 8);
  Put(value, 0x28, (dataSize + 4095) & ~uint64_t(4095), 8);
  Put(value, 0x30, dataSize, 8);
  Put(value, 0x38, 0x20, 4);
  value[0x40] = static_cast<uint8_t>(name.size());
  value[0x41] = nameSpace;
  for (size_t i = 0; i < name.size(); ++i) Put(value, 0x42 + 2 * i, name[i], 2);
  return value;
}

// Protects a structure (its update sequence array at arrayAt) as NTFS writes it: the
// last two bytes of every 512 get the check value, their real bytes go to the array.
inline void ProtectUpdateSequence(std::vector<uint8_t>& b, size_t arrayAt, uint16_t check = 0x4242) {
  const size_t blocks = b.size() / 512;
  Put(b, 4, arrayAt, 2);
  Put(b, 6, blocks + 1, 2);
  Put(b, arrayAt, check, 2);
  for (size_t block = 0; block < blocks; ++block) {
    const size_t end = 512 * (block + 1) - 2;
    b[arrayAt + 2 + 2 * block] = b[end];
    b[arrayAt + 3 + 2 * block] = b[end + 1];
    Put(b, end, check, 2);
  }
}
