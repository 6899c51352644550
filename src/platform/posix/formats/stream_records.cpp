// The FILE_STREAM_INFORMATION chain of a stream list, as NtQueryInformationFile returns it.
#include "stream_records.h"

#include <cstring>

#include "little_endian.h"
#include "utf16.h"

namespace {

// Record header: NextEntryOffset, StreamNameLength, StreamSize, StreamAllocationSize.
const size_t kRecordHeaderSize = 24;

// Works in unsigned arithmetic so that adding 7 cannot overflow: 13 gives 16 and 16 stays 16. A
// size whose rounded value would exceed INT64_MAX is returned unrounded.
int64_t RoundUpTo8(int64_t size) {
  if (size <= 0) return 0;
  const uint64_t rounded = (static_cast<uint64_t>(size) + 7) & ~static_cast<uint64_t>(7);
  return rounded > static_cast<uint64_t>(INT64_MAX) ? size : static_cast<int64_t>(rounded);
}

}  // namespace

size_t WriteStreamRecords(const std::vector<StreamEntry>& streams, uint8_t* out, size_t capacity, bool* complete) {
  size_t offset = 0;       // where the next entry starts (8-byte aligned)
  size_t used = 0;         // end of the last entry written
  size_t lastStart = 0;
  bool wroteAny = false;
  *complete = true;
  for (const StreamEntry& entry : streams) {
    const std::u16string name = ToUtf16(entry.name);
    const size_t nameBytes = name.size() * 2;
    // The first test keeps the subtraction from wrapping: offset is already rounded up, so with 38
    // bytes used and a capacity of 39 it stands at 40.
    if (offset > capacity || capacity - offset < kRecordHeaderSize + nameBytes) {
      *complete = false;
      break;
    }
    // The previous entry is linked only once this one is known to fit, so the last entry written
    // keeps its 0. After "::$DATA" (24 + 14 = 38 bytes) the link is 40 and two padding bytes are
    // cleared.
    if (wroteAny) {
      WriteLittleEndian(out + lastStart, static_cast<uint32_t>(offset - lastStart), 4);
      std::memset(out + used, 0, offset - used);  // padding between entries
    }
    uint8_t* record = out + offset;
    WriteLittleEndian(record, 0, 4);
    WriteLittleEndian(record + 4, static_cast<uint32_t>(nameBytes), 4);
    WriteLittleEndian(record + 8, static_cast<uint64_t>(entry.size), 8);
    WriteLittleEndian(record + 16, static_cast<uint64_t>(RoundUpTo8(entry.size)), 8);
    for (size_t i = 0; i < name.size(); ++i) {
      record[kRecordHeaderSize + 2 * i] = static_cast<uint8_t>(name[i] & 0xFF);
      record[kRecordHeaderSize + 2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    wroteAny = true;
    lastStart = offset;
    used = offset + kRecordHeaderSize + nameBytes;
    offset = (used + 7) & ~static_cast<size_t>(7);
  }
  // Leaves out the padding after the last entry; 0 when nothing was written.
  return used;
}
