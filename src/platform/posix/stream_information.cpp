// NtQueryInformationFile for FileStreamInformation: the stream list of the
// handle's object as a chain of FILE_STREAM_INFORMATION records.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "error_mapping.h"
#include "layer_objects.h"
#include "little_endian.h"
#include "stream_records.h"
#include "utf16.h"
#include "win32_posix.h"

namespace {

// Record header: NextEntryOffset, StreamNameLength, StreamSize, StreamAllocationSize.
const size_t kRecordHeaderSize = 24;

// Zero and negative sizes give 0; 13 becomes (13 + 7) & ~7 = 16. The sum is unsigned so that it
// cannot overflow, and a size whose rounding would pass INT64_MAX comes back unrounded.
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
    // The first test guards the subtraction: offset is rounded up and may lie past capacity, where
    // the unsigned difference would wrap. With capacity 38, "::$DATA" takes 24 + 14 = 38 bytes and
    // leaves offset at 40.
    if (offset > capacity || capacity - offset < kRecordHeaderSize + nameBytes) {
      *complete = false;
      break;
    }
    // The previous record is linked only once its successor is known to fit, so the last one
    // written keeps its 0 and no padding is written past the buffer.
    if (wroteAny) {
      WriteLittleEndian(out + lastStart, static_cast<uint32_t>(offset - lastStart), 4);
      std::memset(out + used, 0, offset - used);  // padding between entries
    }
    uint8_t* record = out + offset;
    WriteLittleEndian(record, 0, 4);
    WriteLittleEndian(record + 4, static_cast<uint32_t>(nameBytes), 4);
    WriteLittleEndian(record + 8, static_cast<uint64_t>(entry.size), 8);
    WriteLittleEndian(record + 16, static_cast<uint64_t>(RoundUpTo8(entry.size)), 8);
    // Byte by byte, low half first, so the host's byte order and alignment do not matter.
    for (size_t i = 0; i < name.size(); ++i) {
      record[kRecordHeaderSize + 2 * i] = static_cast<uint8_t>(name[i] & 0xFF);
      record[kRecordHeaderSize + 2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    wroteAny = true;
    lastStart = offset;
    used = offset + kRecordHeaderSize + nameBytes;
    offset = (used + 7) & ~static_cast<size_t>(7);
  }
  // Not offset, which would count padding after the last entry that was never written.
  return used;
}

NTSTATUS NTAPI NtQueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK ioStatus, LPVOID buffer, ULONG length,
                                      FILE_INFORMATION_CLASS informationClass) {
  // These early returns leave ioStatus untouched; later outcomes are stored in it too.
  if (informationClass != FileStreamInformation) return STATUS_INVALID_INFO_CLASS;
  FileObject* file = AsFileObject(handle);
  if (file == nullptr) return STATUS_INVALID_HANDLE;
  if (ioStatus == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;

  NTSTATUS status = STATUS_SUCCESS;
  size_t written = 0;
  struct stat st;
  int error = StatFileObject(*file, &st);
  if (error == 0) {
    // A stream handle answers for its carrying file, whose list it belongs to.
    std::vector<StreamEntry> streams;
    error = CollectStreams(XattrTargetFor(*file), st, &streams);
    if (error == 0) {
      bool complete = true;
      written = WriteStreamRecords(streams, static_cast<uint8_t*>(buffer), length, &complete);
      // The whole entries that fitted stay in the buffer and are counted in Information. A null
      // buffer of length 0 ends here with 0 bytes if there is any stream.
      if (!complete) status = STATUS_BUFFER_OVERFLOW;
    }
  }
  if (error != 0) status = StatusFromErrno(error);
  ioStatus->Status = status;
  ioStatus->Information = written;
  return status;
}
