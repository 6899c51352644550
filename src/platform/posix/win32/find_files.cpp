// FindFirstFileW / FindNextFileW / FindClose: the arguments checked, the find data
// filled from what the listing (folder_search.h) hands out, its errno values mapped.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "entry_facts.h"
#include "error_mapping.h"
#include "folder_search.h"
#include "layer_objects.h"
#include "text_codec.h"
#include "win32_posix.h"

namespace {

// The record of an entry from its facts.
void FillRecord(const EntryFacts& facts, const wchar_t* name, size_t nameLength, WIN32_FIND_DATAW* findData) {
  // Every field before the name is set; after the name only its terminator and an empty
  // short name: clearing all of the name's room would cost more than the rest of the record.
  std::memset(findData, 0, offsetof(WIN32_FIND_DATAW, cFileName));
  std::memset(findData->cAlternateFileName, 0, sizeof(findData->cAlternateFileName));
  findData->dwFileAttributes = facts.attributes;
  findData->dwReserved0 = facts.reparseTag;
  StoreFileTime(facts.creationTime, &findData->ftCreationTime);
  StoreFileTime(facts.accessTime, &findData->ftLastAccessTime);
  StoreFileTime(facts.writeTime, &findData->ftLastWriteTime);
  findData->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  findData->nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFFu);
  std::wmemcpy(findData->cFileName, name, nameLength + 1);
}

// The record of the entry the listing handed out last.
void FillEntryRecord(WIN32_FIND_DATAW* findData) {
  const ListedEntry& entry = LastListedEntry();
  FillRecord(entry.facts, entry.wideName, entry.wideLength, findData);
}

// The record of an entry that could not be described: only its name, so that the
// caller sees that the listing has moved past it (the call itself fails).
void NameFailedEntry(WIN32_FIND_DATAW* findData) {
  const std::string& name = LastListedEntry().name;
  std::memset(findData, 0, sizeof(*findData));
  DecodeNameInto(name.data(), name.size(), findData->cFileName, MAX_PATH);
  findData->cFileName[MAX_PATH - 1] = L'\0';
}

// The code for the errno of a folder that could not be listed by its path: a folder
// path's, and ENOTDIR (the folder itself is none, as OpenFolder tells it) ERROR_DIRECTORY.
DWORD ListingError(int error) { return error == ENOTDIR ? ERROR_DIRECTORY : ErrorCodeFromErrno(error, true); }

HANDLE Fail(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

HANDLE HandleOf(std::unique_ptr<FolderSearch> search) {
  return static_cast<HANDLE>(static_cast<LayerObject*>(search.release()));
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW findData) {
  if (pattern == nullptr || findData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const size_t patternLength = std::wcslen(pattern);
  std::unique_ptr<FolderSearch> search;
  if (patternLength > 2 && pattern[patternLength - 1] == L'*' && pattern[patternLength - 2] == L'/') {
    // The listing of a sub-folder that the deepest listing has just named.
    const ListedEntry* entry = ListedEntryNamed(pattern, patternLength - 2);
    if (entry != nullptr && S_ISDIR(entry->info.stx_mode) && ReachedAsListed(*entry)) {
      const int error = FolderSearch::OpenListedSubFolder(*entry, pattern, patternLength - 1, &search);
      if (error != 0) return Fail(ErrorCodeFromErrno(error, true));
      FillRecord(search->folderFacts(), L".", 1, findData);
      return HandleOf(std::move(search));
    }
  }
  const std::string bytes = EncodeUtf8(pattern, patternLength);
  if (bytes.empty()) return Fail(ERROR_PATH_NOT_FOUND);

  const size_t slash = bytes.rfind('/');
  std::string folder;
  std::string last;
  if (slash == std::string::npos) {
    folder = ".";
    last = bytes;
  } else {
    folder = slash == 0 ? std::string("/") : bytes.substr(0, slash);
    last = bytes.substr(slash + 1);
  }
  // A path that ends in a separator names no entry.
  if (last.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  if (last == "*") {
    const int error = FolderSearch::OpenFolder(folder, pattern, patternLength - 1, &search);
    if (error != 0) return Fail(ListingError(error));
    FillRecord(search->folderFacts(), L".", 1, findData);
    return HandleOf(std::move(search));
  }
  // One entry, described as its folder's listing would show it.
  const int error = FolderSearch::DescribeOne(folder, last, &search);
  if (error != 0) return Fail(ErrorCodeFromErrno(error));
  FillEntryRecord(findData);
  return HandleOf(std::move(search));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW findData) {
  FolderSearch* search = AsFolderSearch(handle);
  if (search == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (findData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int error = 0;
  switch (search->Next(&error)) {
    case Listed::Entry:
      FillEntryRecord(findData);
      return TRUE;
    case Listed::Dot:
      FillRecord(search->folderFacts(), L".", 1, findData);
      return TRUE;
    case Listed::DotDot:
      FillRecord(search->folderFacts(), L"..", 2, findData);
      return TRUE;
    case Listed::End:
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    case Listed::FailedEntry:
      NameFailedEntry(findData);
      SetLastError(ErrorCodeFromErrno(error));
      return FALSE;
    case Listed::Failed:
      SetLastError(ErrorCodeFromErrno(error, true));
      return FALSE;
  }
  return FALSE;
}

void AnnounceWalk(bool entersSubFolders, bool stopsAtFirstFailure) {
  PlanReadAhead(entersSubFolders, !stopsAtFirstFailure);
}

BOOL FindClose(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  LayerObject* object = static_cast<LayerObject*>(handle);
  switch (object->kind) {
    case LayerObject::Kind::FolderSearch:
      delete static_cast<FolderSearch*>(object);
      return TRUE;
    case LayerObject::Kind::StreamSearch:
      object->Close();
      return TRUE;
    case LayerObject::Kind::File:
      break;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// FindFirstFileW with the arguments checked as Windows checks them. The basic record differs
// from the standard one only in its short name, which this layer never fills. The layer
// reads a folder in large batches anyway and compares names exactly, so a large fetch and
// a case-sensitive search ask for nothing more; a search limited to folders is advisory,
// as on a file system that cannot filter.
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID findData, FINDEX_SEARCH_OPS searchOp,
                        LPVOID searchFilter, DWORD flags) {
  constexpr DWORD kKnownFlags = FIND_FIRST_EX_CASE_SENSITIVE | FIND_FIRST_EX_LARGE_FETCH;
  if ((level != FindExInfoStandard && level != FindExInfoBasic) ||
      (searchOp != FindExSearchNameMatch && searchOp != FindExSearchLimitToDirectories) || searchFilter != nullptr ||
      (flags & ~kKnownFlags) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return FindFirstFileW(pattern, static_cast<LPWIN32_FIND_DATAW>(findData));
}
