#include "size/hard_link_registry.h"

#include "app/console_output.h"
#include "app/options.h"
#include "size/folder_size_calculator.h"

namespace {

constexpr DWORD kObjectIdRecordSize = 64;

}  // namespace

bool GetObjectId(HANDLE handle, ObjectId* key) {
  BYTE record[kObjectIdRecordSize];
  DWORD returned = 0;
  if (!DeviceIoControl(handle, FSCTL_CREATE_OR_GET_OBJECT_ID, nullptr, 0, record, sizeof(record), &returned,
                       nullptr)) {
    return false;
  }
  memcpy(key->bytes, record, sizeof(key->bytes));
  return true;
}

void FolderSizeCalculator::CheckHardLink(HANDLE handle, DWORD numberOfLinks, const wchar_t* path,
                                         ULONGLONG logicalSize, bool* counted, bool* success) {
  ObjectId key;
  if (!GetObjectId(handle, &key)) {
    Report(path, GetLastError());
    *success = false;
    return;
  }
  auto found = hardLinks.find(key);
  if (found == hardLinks.end()) {
    HardLinkRecord record;
    record.linkCount = numberOfLinks;
    record.seenCount = 1;
    record.size = logicalSize;
    record.names.emplace_back(path);
    hardLinks.emplace(key, std::move(record));
    return;
  }
  ++found->second.seenCount;
  found->second.names.emplace_back(path);
  *counted = false;
}

void PrintHardLinkRecord(bool& headerPending, const FolderSizeCalculator* calculator, const HardLinkRecord& record) {
  if (record.seenCount < 2 && !(calculator->flags & OPT_LOG_ALL_HARDLINKS)) return;
  if (headerPending) {
    PrintConsole(L"HARDLINKS:\n");
    headerPending = false;
  }
  bool first = true;
  for (const std::wstring& name : record.names) {
    PrintConsole(FormatLine(first ? L"%s\n" : L"  = %s\n", name.c_str()).c_str());
    first = false;
  }
  if (record.linkCount > record.seenCount) {
    // Both counts are unsigned 32-bit: a file system may report billions of links.
    PrintConsole(FormatLine(L"  + %u weitere Einträge\n", record.linkCount - record.seenCount).c_str());
  }
}
