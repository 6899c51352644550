// NtQueryInformationFile for FileStreamInformation: the stream list of the
// handle's object as a chain of FILE_STREAM_INFORMATION records.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "error_mapping.h"
#include "layer_objects.h"
#include "xattr_target.h"
#include "stream_collection.h"
#include "stream_records.h"
#include "win32_posix.h"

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
