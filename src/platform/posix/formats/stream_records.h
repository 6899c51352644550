// The streams of an entry as the layer lists them, and the FILE_STREAM_INFORMATION
// chain written from such a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct StreamEntry {
  std::wstring name;  // "::$DATA" or ":NAME:$DATA"
  int64_t size = 0;
};

// Writes the records of `streams` into `out` (`capacity` bytes), entries 8-byte
// aligned, all fields little-endian, the last written entry's NextEntryOffset 0.
// Only whole entries are written. Returns the bytes used up to the end of the last
// entry written; *complete tells whether every entry fitted.
size_t WriteStreamRecords(const std::vector<StreamEntry>& streams, uint8_t* out, size_t capacity, bool* complete);
