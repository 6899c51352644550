// The value of a $FILE_NAME attribute, as a file record holds it and as a folder's
// index repeats it as the key of each entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct NtfsFileName {
  uint64_t parent = 0;  // reference of the folder that holds the name
  uint64_t creationTime = 0;
  uint64_t writeTime = 0;
  uint64_t changeTime = 0;
  uint64_t accessTime = 0;
  // Copies that NTFS brings up to date only now and then (ntfs-3g when the name is
  // touched): never the file's sizes or attributes, which its own record holds.
  uint64_t allocatedSize = 0;
  uint64_t dataSize = 0;
  uint32_t attributes = 0;
  uint8_t nameSpace = 0;  // kNtfsNamePosix ... kNtfsNameWin32AndDos (mft_record.h)
  std::u16string name;
};

// False for a value too short for its header or for the name its length gives.
bool ParseNtfsFileName(const uint8_t* value, size_t size, NtfsFileName* name);
