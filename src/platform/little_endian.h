// Little-endian numbers in byte buffers (reparse buffers, stream records, NTFS
// structures), read and written the same way by the core and the POSIX layer.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes (at most 8) at at as an unsigned number, least significant first.
inline uint64_t ReadLittleEndian(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

inline uint16_t ReadLittleEndian16(const uint8_t* at) { return static_cast<uint16_t>(ReadLittleEndian(at, 2)); }
inline uint32_t ReadLittleEndian32(const uint8_t* at) { return static_cast<uint32_t>(ReadLittleEndian(at, 4)); }

// value into the bytes (at most 8) at at, least significant first.
inline void WriteLittleEndian(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
