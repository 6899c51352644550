#include "walk/folder_traverser.h"

#include <cstring>
#include <memory>

#include "app/console_output.h"
#include "app/options.h"
#include "walk/join_path.h"

namespace {

// A listing whose FindNextFileW keeps failing is given up after this many failures in a row.
constexpr int kMaxConsecutiveListingFailures = 16;

bool IsDotEntry(const wchar_t* name) {
  return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
}

}  // namespace

FolderTraverser::FolderTraverser() : flags(0) {}

void FolderTraverser::AddRoot(const wchar_t* path) { roots.emplace_back(path); }

void FolderTraverser::Report(const wchar_t* path, DWORD code) const {
  if (flags & OPT_REPORT_ERRORS) ReportSystemError(path, code);
}

bool FolderTraverser::StopsOnError() const { return (flags & OPT_ABORT_ON_ERROR) != 0; }

int FolderTraverser::Run() {
  for (const std::wstring& root : roots) {
    WIN32_FIND_DATAW record;
    memset(&record, 0, sizeof(record));
    if (PathIsRootW(root.c_str())) {
      record.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      wcsncpy(record.cFileName, root.c_str(), MAX_PATH - 1);
    } else {
      HANDLE search = FindFirstFileW(root.c_str(), &record);
      if (search == INVALID_HANDLE_VALUE) {
        Report(root.c_str(), GetLastError());
        if (StopsOnError()) return 0;
        memset(&record, 0, sizeof(record));
      } else {
        FindClose(search);
      }
    }
    int entered = OnEnterFolder(root.c_str(), &record);
    if (entered == 0) {
      if (StopsOnError()) return 0;
      continue;
    }
    if (entered != 1) continue;
    int traversed = TraverseFolder(root.c_str());
    int left = OnLeaveFolder(root.c_str(), &record);
    if (StopsOnError() && (traversed == 0 || left == 0)) return 0;
  }
  return 1;
}

int FolderTraverser::TraverseFolder(const wchar_t* folderPath) {
  // Buffers sized for this folder: a deep tree must not hold a maximum-sized pair per level.
  const size_t folderLength = wcslen(folderPath);
  const size_t capacity = JoinedPathCapacity(folderLength);
  std::unique_ptr<wchar_t[]> pattern(new wchar_t[capacity]);
  wmemcpy(pattern.get(), folderPath, folderLength < capacity ? folderLength + 1 : capacity);
  pattern[capacity - 1] = 0;
  if (folderLength >= capacity || !JoinPathWith(pattern.get(), capacity, L"*", kPathSeparator, kUseLongPathPrefix)) {
    Report(folderPath, ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }

  WIN32_FIND_DATAW record;
  HANDLE search = FindFirstFileW(pattern.get(), &record);
  if (search == INVALID_HANDLE_VALUE) {
    Report(folderPath, GetLastError());
    return 0;
  }

  std::unique_ptr<wchar_t[]> entry(new wchar_t[capacity]);
  int result = 1;
  bool haveEntry = true;
  int consecutiveFailures = 0;
  for (;;) {
    if (haveEntry && !(record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY && IsDotEntry(record.cFileName))) {
      wmemcpy(entry.get(), folderPath, folderLength + 1);
      bool stop = false;
      if (!JoinPathWith(entry.get(), capacity, record.cFileName, kPathSeparator, kUseLongPathPrefix)) {
        // The entry's full path cannot be built: it is reported and left out.
        Report(folderPath, ERROR_FILENAME_EXCED_RANGE);
        stop = StopsOnError();
      } else if (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        int entered = OnEnterFolder(entry.get(), &record);
        if (entered == 0) {
          stop = StopsOnError();
        } else if (entered == 1) {
          int traversed = 1;
          if (!(flags & OPT_NO_RECURSION)) traversed = TraverseFolder(entry.get());
          int left = OnLeaveFolder(entry.get(), &record);
          stop = StopsOnError() && (traversed == 0 || left == 0);
        }
      } else {
        stop = OnFile(entry.get(), &record) == 0 && StopsOnError();
      }
      if (stop) {
        result = 0;
        break;
      }
    }
    if (FindNextFileW(search, &record)) {
      haveEntry = true;
      consecutiveFailures = 0;
      continue;
    }
    DWORD error = GetLastError();
    if (error == ERROR_NO_MORE_FILES) break;
    Report(folderPath, error);
    // The failed call left no new entry in the record.
    haveEntry = false;
    if (StopsOnError() || ++consecutiveFailures >= kMaxConsecutiveListingFailures) {
      result = 0;
      break;
    }
  }
  FindClose(search);
  return result;
}
