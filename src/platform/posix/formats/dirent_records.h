// The records that getdents64 writes: inode (8 bytes), offset (8), record length (2),
// type (1), then the name with its terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// What a folder listing reads at once.
constexpr size_t kListingBufferSize = 32768;

struct DirentRecord {
  const char* name = nullptr;
  size_t nameLength = 0;  // 0: no name (a record to pass over)
  uint32_t next = 0;      // the place of the record after it
  int64_t offset = 0;     // where the listing goes on after it
  uint64_t inode = 0;
  unsigned char type = 0;  // DT_DIR, DT_REG, ...; DT_UNKNOWN where the file system does not tell
};

// The record at this place of a buffer of size bytes. False for a malformed record,
// after which nothing in the buffer can be trusted. A tail too short for a record is
// one without a name that ends the buffer.
inline bool ReadDirentRecord(const char* buffer, uint32_t size, uint32_t at, DirentRecord* record) {
  constexpr size_t kOffsetAt = 8;
  constexpr size_t kLengthAt = 16;
  constexpr size_t kTypeAt = 18;
  constexpr size_t kNameAt = 19;
  const size_t remaining = size - at;
  *record = DirentRecord();
  if (remaining <= kNameAt) {
    record->next = size;
    return true;
  }
  const char* bytes = buffer + at;
  uint16_t length;
  std::memcpy(&length, bytes + kLengthAt, sizeof(length));
  if (length <= kNameAt || length > remaining) return false;
  record->next = at + length;
  record->name = bytes + kNameAt;
  record->nameLength = strnlen(record->name, length - kNameAt);
  // A name must end inside its record to be handed on as a string.
  if (record->nameLength >= length - kNameAt) record->nameLength = 0;
  std::memcpy(&record->offset, bytes + kOffsetAt, sizeof(record->offset));
  std::memcpy(&record->inode, bytes, sizeof(record->inode));
  record->type = static_cast<unsigned char>(bytes[kTypeAt]);
  return true;
}

inline bool IsDotName(const char* name, size_t length) { return length == 1 && name[0] == '.'; }
inline bool IsDotDotName(const char* name, size_t length) { return length == 2 && name[0] == '.' && name[1] == '.'; }
