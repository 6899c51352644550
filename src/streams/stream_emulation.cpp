/*
 * Lists a file's streams by asking the native query for the whole list once and then walking the
 * returned bytes. EmuFindFirstStream registers a search under a numeric id, has StartStreamSearch
 * fill its buffer, and returns the id as a handle along with the first entry. EmuFindNextStream
 * turns the handle back into the search, and TakeStreamEntry decodes the next entry and moves the
 * cursor. EmuFindStreamClose must end each successful search, as the map's pointer is what keeps
 * it reachable.
 */
#include "streams/stream_emulation.h"

#include <cstring>

#include "little_endian.h"
#include "streams/utf16le.h"

LONG lastSearchId = 0;
std::map<LONG, StreamSearch*> streamSearches;

namespace {

typedef NTSTATUS(NTAPI* NtQueryInformationFileFunction)(HANDLE file, IO_STATUS_BLOCK* ioStatus, PVOID buffer,
                                                        ULONG length, FILE_INFORMATION_CLASS informationClass);

// Looked up when the first search is set up, kept for the rest of the run.
NtQueryInformationFileFunction queryInformationFile = nullptr;
bool queryLookedUp = false;

// The fixed part of a native stream list entry, before its name.
constexpr size_t kEntryHeaderSize = 24;
constexpr size_t kMaxStreamNameCharacters = 295;

// Reverses the cast in EmuFindFirstStream: the handle is a number, not an address, so narrowing it
// to LONG loses nothing.
LONG IdFromHandle(HANDLE handle) { return static_cast<LONG>(reinterpret_cast<intptr_t>(handle)); }

}  // namespace

StreamSearch* LookupStreamSearch(LONG id) {
  auto found = streamSearches.find(id);
  return found == streamSearches.end() ? nullptr : found->second;
}

HANDLE WINAPI EmuFindFirstStream(LPCWSTR path, STREAM_INFO_LEVELS, LPVOID record, DWORD) {
  StreamSearch* search = new StreamSearch;
  if (!queryLookedUp) {
    // Set before the lookup, so a failed one is not tried again by later searches.
    queryLookedUp = true;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
      queryInformationFile = reinterpret_cast<NtQueryInformationFileFunction>(
          reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQueryInformationFile")));
    }
  }
  search->cursor = -1;
  search->done = 0;
  search->validBytes = 0;
  // Ids run 4, 8, 12 and so on, so none equals INVALID_HANDLE_VALUE, which is -1.
  lastSearchId += 4;
  search->id = lastSearchId;
  streamSearches[search->id] = search;
  if (StartStreamSearch(path, search, static_cast<WIN32_FIND_STREAM_DATA*>(record))) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(search->id));
  }
  streamSearches.erase(search->id);
  delete search;
  return INVALID_HANDLE_VALUE;
}

int StartStreamSearch(LPCWSTR path, StreamSearch* search, WIN32_FIND_STREAM_DATA* record) {
  // Without the native query there is nothing to list; it is never called when missing.
  if (queryInformationFile == nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  // Backup semantics lets CreateFileW open folders too, which can also carry streams.
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  IO_STATUS_BLOCK ioStatus;
  memset(&ioStatus, 0, sizeof(ioStatus));
  NTSTATUS status = queryInformationFile(file, &ioStatus, search->buffer, kStreamListCapacity,
                                         static_cast<FILE_INFORMATION_CLASS>(kFileStreamInformationClass));
  // Closed before the status is looked at, so both outcomes release it; later entries come from
  // the buffer.
  CloseHandle(file);
  if (status != 0 || ioStatus.Information == 0) return 0;
  search->validBytes = ioStatus.Information < kStreamListCapacity ? ioStatus.Information : kStreamListCapacity;
  return TakeStreamEntry(search, record);
}

int TakeStreamEntry(StreamSearch* search, WIN32_FIND_STREAM_DATA* record) {
  if (search->done) {
    SetLastError(ERROR_HANDLE_EOF);
    return 0;
  }
  if (search->cursor < 0) search->cursor = 0;
  size_t offset = static_cast<size_t>(search->cursor);
  // An entry that does not lie wholly inside the returned bytes ends the list.
  if (offset + kEntryHeaderSize > search->validBytes) {
    search->done = 1;
    SetLastError(ERROR_HANDLE_EOF);
    return 0;
  }
  const uint8_t* entry = search->buffer + offset;
  uint32_t nextEntryOffset = ReadLittleEndian32(entry);
  uint32_t nameLength = ReadLittleEndian32(entry + 4);
  // With 100 valid bytes and an entry at 40, the name may take 100 - 40 - 24 = 36 bytes.
  if (nameLength == 0 || nameLength > search->validBytes - offset - kEntryHeaderSize) {
    search->done = 1;
    SetLastError(ERROR_HANDLE_EOF);
    return 0;
  }
  DecodeUtf16Le(entry + kEntryHeaderSize, nameLength / 2, record->cStreamName, kMaxStreamNameCharacters + 1,
                false);
  record->StreamSize.QuadPart = static_cast<int64_t>(ReadLittleEndian(entry + 8, 8));
  // An offset of 0 marks the last entry. The current entry is still returned; the next call
  // reports the end.
  if (nextEntryOffset == 0 || nextEntryOffset > search->validBytes - offset) {
    search->done = 1;
  } else {
    search->cursor = static_cast<long>(offset + nextEntryOffset);
  }
  return 1;
}

BOOL WINAPI EmuFindNextStream(HANDLE handle, LPVOID record) {
  StreamSearch* search = LookupStreamSearch(IdFromHandle(handle));
  if (search == nullptr) return FALSE;
  return TakeStreamEntry(search, static_cast<WIN32_FIND_STREAM_DATA*>(record));
}

BOOL WINAPI EmuFindStreamClose(HANDLE handle) {
  LONG id = IdFromHandle(handle);
  StreamSearch* search = LookupStreamSearch(id);
  if (search == nullptr) return FALSE;
  // Erased along with the delete, so closing the same handle twice finds nothing and returns
  // FALSE.
  streamSearches.erase(id);
  delete search;
  return TRUE;
}
