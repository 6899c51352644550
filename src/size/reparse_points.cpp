#include "size/reparse_points.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "little_endian.h"
#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "streams/utf16le.h"
#include "walk/options.h"

namespace {

constexpr size_t kNameFieldsEnd = 16;

}  // namespace

void ParseReparseData(const uint8_t* data, size_t length, wchar_t* label, wchar_t* target) {
  target[0] = 0;
  uint32_t tag = length >= 4 ? ReadLittleEndian32(data) : 0;
  size_t pathBuffer;
  if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    wcscpy(label, L"VERBINDUNG");
    pathBuffer = 16;
  } else if (tag == IO_REPARSE_TAG_SYMLINK) {
    wcscpy(label, L"SYMLINK");
    pathBuffer = 20;
  } else {
    wcscpy(label, FormatLine(L"REPARSE POINT [0x%08lx]", static_cast<DWORD>(tag)).c_str());  // 25 characters
    return;
  }
  if (length < kNameFieldsEnd) return;
  size_t offset = ReadLittleEndian16(data + 12);
  size_t nameLength = ReadLittleEndian16(data + 14);
  if (nameLength == 0) {
    offset = ReadLittleEndian16(data + 8);
    nameLength = ReadLittleEndian16(data + 10);
  }
  size_t start = pathBuffer + (offset / 2) * 2;
  size_t units = nameLength / 2;
  // The name must lie wholly inside the bytes the file system returned.
  if (start > length || units > (length - start) / 2) return;
  DecodeUtf16Le(data + start, units, target, kReparseTargetCapacity, true);
}

namespace {

// The room for a reparse point's data, made once: a tree may hold many links, and every
// one of them is read. The data is read only as far as the system returned it.
uint8_t* ReparseDataRoom() {
  static thread_local std::unique_ptr<uint8_t[]> room(new uint8_t[kReparseBufferSize]);
  return room.get();
}

// The room for a decoded target (-j), made once too.
wchar_t* ReparseTargetRoom() {
  static thread_local std::unique_ptr<wchar_t[]> room(new wchar_t[kReparseTargetCapacity]);
  return room.get();
}

// The entry itself, not what it points to.
HANDLE OpenReparsePoint(const wchar_t* path) {
  return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

DWORD ReadReparseTag(const wchar_t* path) {
  HANDLE handle = OpenReparsePoint(path);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  uint8_t* data = ReparseDataRoom();
  DWORD returned = 0;
  const BOOL read =
      DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, kReparseBufferSize, &returned, nullptr);
  CloseHandle(handle);
  return read && returned >= 4 ? ReadLittleEndian32(data) : 0;
}

int InspectReparsePoint(const wchar_t* path, const FolderSizeCalculator* calculator) {
  const bool report = (calculator->flags & OPT_REPORT_ERRORS) != 0;
  HANDLE handle = OpenReparsePoint(path);
  if (handle == INVALID_HANDLE_VALUE) {
    if (report) ReportSystemError(path, GetLastError());
    return 0;
  }
  uint8_t* data = ReparseDataRoom();
  DWORD returned = 0;
  int result = 1;
  if (!DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, kReparseBufferSize, &returned, nullptr)) {
    if (report) ReportSystemError(path, GetLastError());
    result = 0;
  } else if (calculator->flags & OPT_LOG_REPARSE) {
    wchar_t label[kReparseLabelCapacity];
    wchar_t* target = ReparseTargetRoom();
    size_t length = returned < kReparseBufferSize ? returned : kReparseBufferSize;
    ParseReparseData(data, length, label, target);
    if (target[0] != 0) {
      PrintConsole(FormatLine(L"%s: %s -> %s\n", label, path, target).c_str());
    } else {
      PrintConsole(FormatLine(L"%s: %s\n", label, path).c_str());
    }
  }
  CloseHandle(handle);
  return result;
}
