// NtQueryInformationFile for FileStreamInformation: the stream list of the
// handle's object as a chain of FILE_STREAM_INFORMATION records.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "layer_objects.h"
#include "stream_records.h"
#include "utf16.h"
#include "win32_posix.h"

namespace {

// Record header: NextEntryOffset, StreamNameLength, StreamSize, StreamAllocationSize.
const size_t kRecordHeaderSize = 24;

const NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
const NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
const NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
const NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
const NTSTATUS kStatusInsufficientResources = static_cast<NTSTATUS>(0xC000009A);
const NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);
const NTSTATUS kStatusNameTooLong = static_cast<NTSTATUS>(0xC0000106);
const NTSTATUS kStatusIoDeviceError = static_cast<NTSTATUS>(0xC0000185);

NTSTATUS StatusFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return kStatusAccessDenied;
    case ENOENT:
      return kStatusObjectNameNotFound;
    case ENOTDIR:
      return kStatusObjectPathNotFound;
    case ENOMEM:
      return kStatusInsufficientResources;
    case ENAMETOOLONG:
      return kStatusNameTooLong;
    case EIO:
      return kStatusIoDeviceError;
    case EBADF:
      return STATUS_INVALID_HANDLE;
    case ENOTSUP:
      return kStatusNotSupported;
    default:
      return kStatusUnsuccessful;
  }
}

void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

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
    if (offset > capacity || capacity - offset < kRecordHeaderSize + nameBytes) {
      *complete = false;
      break;
    }
    if (wroteAny) {
      PutU32(out + lastStart, static_cast<uint32_t>(offset - lastStart));
      std::memset(out + used, 0, offset - used);  // padding between entries
    }
    uint8_t* record = out + offset;
    PutU32(record, 0);
    PutU32(record + 4, static_cast<uint32_t>(nameBytes));
    PutU64(record + 8, static_cast<uint64_t>(entry.size));
    PutU64(record + 16, static_cast<uint64_t>(RoundUpTo8(entry.size)));
    for (size_t i = 0; i < name.size(); ++i) {
      record[kRecordHeaderSize + 2 * i] = static_cast<uint8_t>(name[i] & 0xFF);
      record[kRecordHeaderSize + 2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    wroteAny = true;
    lastStart = offset;
    used = offset + kRecordHeaderSize + nameBytes;
    offset = (used + 7) & ~static_cast<size_t>(7);
  }
  return used;
}

NTSTATUS NTAPI NtQueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK ioStatus, LPVOID buffer, ULONG length,
                                      FILE_INFORMATION_CLASS informationClass) {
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
      if (!complete) status = STATUS_BUFFER_OVERFLOW;
    }
  }
  if (error != 0) status = StatusFromErrno(error);
  ioStatus->Status = status;
  ioStatus->Information = written;
  return status;
}
