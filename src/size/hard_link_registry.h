// The hard-link registry: multiply-linked files keyed by their object identifier.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "win32.h"

class FolderSizeCalculator;

struct ObjectId {
  BYTE bytes[16];
  // Byte-wise order: byte 0 is the most significant, every byte unsigned.
  bool operator<(const ObjectId& other) const { return memcmp(bytes, other.bytes, sizeof(bytes)) < 0; }
  bool operator==(const ObjectId& other) const { return memcmp(bytes, other.bytes, sizeof(bytes)) == 0; }
};

struct HardLinkRecord {
  DWORD linkCount;
  DWORD seenCount;
  ULONGLONG size;
  std::vector<std::wstring> names;
};

// The object identifier of the open file; created by the file system when the file has none.
bool GetObjectId(HANDLE handle, ObjectId* key);

// The listing of one record for -l and -la, with the header before the first record printed.
void PrintHardLinkRecord(bool& headerPending, const FolderSizeCalculator* calculator, const HardLinkRecord& record);
