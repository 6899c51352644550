// Readers of the buffers that the layer writes (reparse buffers, FILE_STREAM_INFORMATION
// chains), every bound checked, for the tests of their writers and of the calls that
// hand them out. Reading is done apart from the product's code on purpose.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utf16.h"
#include "win32_posix.h"

using StreamList = std::vector<std::pair<std::wstring, int64_t>>;

// Low byte first. at() throws on an index past the end, so a short buffer ends the test instead of
// being read beyond.
inline uint16_t U16(const std::vector<uint8_t>& d, size_t at) {
  return static_cast<uint16_t>(d.at(at) | (d.at(at + 1) << 8));
}
inline uint32_t U32(const std::vector<uint8_t>& d, size_t at) {
  return static_cast<uint32_t>(U16(d, at)) | (static_cast<uint32_t>(U16(d, at + 2)) << 16);
}

// A name of a reparse buffer, read with every bound checked.
inline std::wstring NameAt(const std::vector<uint8_t>& d, size_t pathBuffer, size_t offset, size_t length) {
  EXPECT_EQ(offset % 2, 0u);
  EXPECT_EQ(length % 2, 0u);
  // The offset counts from pathBuffer, not from the start of the buffer. Parse passes 16-bit
  // values, so the sum cannot wrap.
  if (pathBuffer + offset + length > d.size()) {
    ADD_FAILURE() << "name beyond the returned bytes";
    return L"";
  }
  std::vector<char16_t> units(length / 2);
  for (size_t i = 0; i < units.size(); ++i) units[i] = U16(d, pathBuffer + offset + 2 * i);
  return FromUtf16(units.data(), units.size());
}

struct ParsedReparse {
  uint32_t tag = 0;
  uint32_t flags = 0;
  std::wstring substitute;
  std::wstring print;
};

inline ParsedReparse Parse(const std::vector<uint8_t>& d) {
  ParsedReparse p;
  if (d.size() < 16) {
    ADD_FAILURE() << "reparse buffer of " << d.size() << " bytes";
    return p;
  }
  p.tag = U32(d, 0);
  // The length field leaves out the 8-byte header: a buffer of 64 bytes states 56.
  EXPECT_EQ(U16(d, 4), d.size() - 8) << "ReparseDataLength";
  EXPECT_EQ(U16(d, 6), 0) << "Reserved";
  // Names begin at 16 in a mount point's buffer; a symbolic link's has four bytes of flags there
  // first and its names at 20.
  size_t pathBuffer = 16;
  if (p.tag == IO_REPARSE_TAG_SYMLINK) {
    pathBuffer = 20;
    p.flags = U32(d, 16);
  }
  p.substitute = NameAt(d, pathBuffer, U16(d, 8), U16(d, 10));
  p.print = NameAt(d, pathBuffer, U16(d, 12), U16(d, 14));
  return p;
}

// Unlike U32 this checks no bound; ParseRecords compares offset + 24 with used before it reads a
// header.
inline uint32_t GetU32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Walks a FILE_STREAM_INFORMATION chain of `used` bytes, checking every bound.
inline StreamList ParseRecords(const uint8_t* buffer, size_t used) {
  StreamList list;
  size_t offset = 0;
  if (used == 0) return list;
  for (;;) {
    EXPECT_EQ(offset % 8, 0u) << "entry not 8-byte aligned";
    // A header takes 24 bytes: step to the next entry, name length, size and allocated size; the
    // name follows. A failure here ends the walk and keeps the records found so far.
    if (offset + 24 > used) {
      ADD_FAILURE() << "entry header beyond the returned bytes";
      break;
    }
    const uint8_t* entry = buffer + offset;
    const uint32_t next = GetU32(entry);
    const uint32_t nameBytes = GetU32(entry + 4);
    const int64_t size = static_cast<int64_t>(GetU64(entry + 8));
    const int64_t allocated = static_cast<int64_t>(GetU64(entry + 16));
    EXPECT_EQ(nameBytes % 2, 0u);
    if (offset + 24 + nameBytes > used) {
      ADD_FAILURE() << "name beyond the returned bytes";
      break;
    }
    // The allocated size is the size rounded up to a multiple of 8: 5 gives 8, 8 stays 8 and 0
    // stays 0.
    EXPECT_GE(allocated, size);
    EXPECT_EQ(allocated % 8, 0);
    EXPECT_LT(allocated - size, 8);
    std::vector<char16_t> units(nameBytes / 2);
    for (size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>(entry[24 + 2 * i] | (entry[25 + 2 * i] << 8));
    }
    list.emplace_back(FromUtf16(units.data(), units.size()), size);
    if (next == 0) {
      EXPECT_EQ(offset + 24 + nameBytes, used) << "bytes after the last entry";
      break;
    }
    // A step that is too short is reported, but the walk goes on: next is not 0 here, so offset
    // grows until a bound check stops it at the latest.
    EXPECT_GE(next, 24 + nameBytes);
    offset += next;
  }
  return list;
}

