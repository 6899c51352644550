// The $FILE_NAME value.
#include "ntfs_file_name.h"

#include "little_endian.h"
#include "utf16.h"

// Reads the fixed fields at their offsets and then the name, whose length at 0x40 counts UTF-16
// units, not bytes. Both size checks come before any write to the output; the first also keeps the
// subtraction in the second from wrapping. A name of 5 units needs 76 bytes.
bool ParseNtfsFileName(const uint8_t* value, size_t size, NtfsFileName* name) {
  if (size < 0x42) return false;
  const size_t units = value[0x40];
  if (2 * units > size - 0x42) return false;
  name->parent = ReadLittleEndian(value, 8);
  name->creationTime = ReadLittleEndian(value + 0x08, 8);
  name->writeTime = ReadLittleEndian(value + 0x10, 8);
  name->changeTime = ReadLittleEndian(value + 0x18, 8);
  name->accessTime = ReadLittleEndian(value + 0x20, 8);
  name->allocatedSize = ReadLittleEndian(value + 0x28, 8);
  name->dataSize = ReadLittleEndian(value + 0x30, 8);
  name->attributes = static_cast<uint32_t>(ReadLittleEndian(value + 0x38, 4));
  name->nameSpace = value[0x41];
  ReadUtf16LittleEndianInto(value + 0x42, units, &name->name);
  return true;
}
