#include "walk/folder_traverser.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "output/console_output.h"
#include "walk/join_path.h"
#include "walk/options.h"

namespace {

bool IsDotEntry(const wchar_t* name) {
  return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
}

// Every search of the walk: the basic record (nothing reads the short name it leaves out),
// fetched in large batches.
HANDLE FindFirstEntry(const wchar_t* pattern, WIN32_FIND_DATAW* record) {
  return FindFirstFileExW(pattern, FindExInfoBasic, record, FindExSearchNameMatch, nullptr,
                          FIND_FIRST_EX_LARGE_FETCH);
}

// The path of the entry being visited, in one buffer for the whole walk: a level adds
// its name on the way down and takes it off on the way up, so a deep tree costs its
// path once and not once per level.
class WalkPath {
 public:
  explicit WalkPath(const wchar_t* folderPath) : length_(wcslen(folderPath)) {
    Reserve(length_ + 1);
    wmemcpy(buffer_.get(), folderPath, length_ + 1);
  }
  const wchar_t* c_str() const { return buffer_.get(); }
  size_t length() const { return length_; }

  // Joins name to the path in the platform's form (JoinPathWith: backslash and prefixes on
  // Windows, "/" and no prefix elsewhere). False, with the path unchanged, when the
  // result would not fit the platform's path capacity.
  bool Join(const wchar_t* name, size_t* restoreLength, wchar_t formerStart[kFormerStartLength]) {
    const size_t nameLength = wcslen(name);
    // A separator, the longest prefix, the name and the terminator.
    const size_t needed = length_ + 1 + 8 + nameLength + 1;
    Reserve(needed < kPathCapacity ? needed : kPathCapacity);
    *restoreLength = length_;
    KeepFormerStart(buffer_.get(), length_, formerStart);
    // Where the platform takes no prefix, none is ever added, nor taken off again.
    const bool prefixed = kUseLongPathPrefix && StartsWithLongPathPrefix(buffer_.get());
    if (kUseLongPathPrefix) prefixedBefore_.push_back(prefixed);
    const size_t capacity = capacity_ < kPathCapacity ? capacity_ : kPathCapacity;
    const bool addsSeparator = length_ > 0 && buffer_[length_ - 1] != kPathSeparator;
    const size_t joinedLength = length_ + (addsSeparator ? 1 : 0) + nameLength;
    if (!kUseLongPathPrefix || prefixed || joinedLength < MAX_PATH) {
      // No prefix to add: the lengths are known, so the name is put in place directly,
      // as JoinPathWith would put it.
      if (joinedLength + 1 > capacity) {
        Unjoin(*restoreLength, formerStart);
        return false;
      }
      if (addsSeparator) buffer_[length_] = kPathSeparator;
      wmemcpy(buffer_.get() + joinedLength - nameLength, name, nameLength + 1);
      length_ = joinedLength;
      return true;
    }
    if (!JoinPathWith(buffer_.get(), capacity, name, kPathSeparator, kUseLongPathPrefix)) {
      // It may have added the separator and the prefix before the name did not fit.
      Unjoin(*restoreLength, formerStart);
      return false;
    }
    length_ = wcslen(buffer_.get());
    return true;
  }
  // Undoes the last Join.
  void Unjoin(size_t restoreLength, const wchar_t formerStart[kFormerStartLength]) {
    if (kUseLongPathPrefix) {
      const bool wasPrefixed = prefixedBefore_.back();
      prefixedBefore_.pop_back();
      if (!wasPrefixed && StartsWithLongPathPrefix(buffer_.get())) {
        RemoveLongPathPrefix(buffer_.get(), formerStart);
      }
    }
    length_ = restoreLength;
    buffer_[length_] = 0;
  }

 private:
  void Reserve(size_t characters) {
    if (characters <= capacity_) return;
    size_t grown = capacity_ * 2 > characters ? capacity_ * 2 : characters;
    if (grown < 256) grown = 256;
    std::unique_ptr<wchar_t[]> larger(new wchar_t[grown]);
    if (buffer_ != nullptr) wmemcpy(larger.get(), buffer_.get(), length_ + 1);
    buffer_.swap(larger);
    capacity_ = grown;
  }

  std::unique_ptr<wchar_t[]> buffer_;
  size_t capacity_ = 0;
  size_t length_;
  std::vector<bool> prefixedBefore_;  // one bit per Join not yet undone, where prefixes are added
};

// What a folder's find record holds besides its name, which the path holds: kept per
// open level so that OnLeaveFolder gets the record that OnEnterFolder got. The basic record
// has no short name.
struct FolderFacts {
  DWORD attributes;
  FILETIME creationTime, accessTime, writeTime;
  DWORD sizeHigh, sizeLow, reserved0, reserved1;
};

FolderFacts FactsOf(const WIN32_FIND_DATAW& record) {
  return {record.dwFileAttributes, record.ftCreationTime, record.ftLastAccessTime, record.ftLastWriteTime,
          record.nFileSizeHigh,   record.nFileSizeLow,    record.dwReserved0,      record.dwReserved1};
}

// The record rebuilt from the facts and the name.
void RestoreRecord(const FolderFacts& facts, const wchar_t* name, WIN32_FIND_DATAW* record) {
  memset(record, 0, sizeof(*record));
  record->dwFileAttributes = facts.attributes;
  record->ftCreationTime = facts.creationTime;
  record->ftLastAccessTime = facts.accessTime;
  record->ftLastWriteTime = facts.writeTime;
  record->nFileSizeHigh = facts.sizeHigh;
  record->nFileSizeLow = facts.sizeLow;
  record->dwReserved0 = facts.reserved0;
  record->dwReserved1 = facts.reserved1;
  wcsncpy(record->cFileName, name, MAX_PATH - 1);
}

// One folder being listed below the folder that TraverseFolder was given; small, as a
// deep tree holds one per level.
struct OpenLevel {
  HANDLE search;
  size_t parentLength;       // the parent's path, restored when the folder is left
  FolderFacts facts;         // of the folder's own record
  wchar_t parentStart[kFormerStartLength];
  uint16_t nameLength;       // the folder's name as the record held it, at the path's end
  bool ok;                   // its listing has not failed nor stopped
};

}  // namespace

FolderTraverser::FolderTraverser() : flags(0) {}

void FolderTraverser::AddRoot(const wchar_t* path) { roots.emplace_back(path); }

void FolderTraverser::Report(const wchar_t* path, DWORD code) const {
  OnWalkFailure();
  if (flags & OPT_REPORT_ERRORS) ReportSystemError(path, code);
}

bool FolderTraverser::StopsOnError() const { return (flags & OPT_ABORT_ON_ERROR) != 0; }

int FolderTraverser::Run() {
  AnnounceWalk((flags & OPT_NO_RECURSION) == 0, StopsOnError());
  for (const std::wstring& root : roots) {
    WIN32_FIND_DATAW record;
    memset(&record, 0, sizeof(record));
    if (IsRootFolder(root.c_str())) {
      record.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      wcsncpy(record.cFileName, root.c_str(), MAX_PATH - 1);
    } else {
      HANDLE search = FindFirstEntry(root.c_str(), &record);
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
  WalkPath path(folderPath);
  // The one find record of the walk: only the deepest level reads entries into it.
  WIN32_FIND_DATAW record;
  std::deque<OpenLevel> levels;

  // Opens the listing of the folder whose path the buffer holds; false when it cannot
  // be listed (reported as the folder's path).
  auto openListing = [&](HANDLE* search) {
    size_t restoreLength;
    wchar_t formerStart[kFormerStartLength];
    if (!path.Join(L"*", &restoreLength, formerStart)) {
      Report(path.c_str(), ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    *search = FindFirstEntry(path.c_str(), &record);
    const DWORD error = GetLastError();
    path.Unjoin(restoreLength, formerStart);
    if (*search == INVALID_HANDLE_VALUE) {
      Report(path.c_str(), error);
      return false;
    }
    return true;
  };

  HANDLE topSearch;
  if (!openListing(&topSearch)) return 0;
  levels.emplace_back();
  levels.back().search = topSearch;
  levels.back().ok = true;
  bool haveEntry = true;
  // The last failure of the deepest listing, while no entry came between.
  DWORD lastFailure = ERROR_SUCCESS;
  // Set when the folder just left stopped the walk: its parent stops at once too.
  bool stopPending = false;

  for (;;) {
    OpenLevel& level = levels.back();
    bool stop = stopPending;
    stopPending = false;
    if (!stop && haveEntry && !(record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY && IsDotEntry(record.cFileName))) {
      size_t restoreLength;
      wchar_t formerStart[kFormerStartLength];
      if (!path.Join(record.cFileName, &restoreLength, formerStart)) {
        // The entry's full path cannot be built: it is reported and left out.
        Report(path.c_str(), ERROR_FILENAME_EXCED_RANGE);
        stop = StopsOnError();
      } else if (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        const int entered = OnEnterFolder(path.c_str(), &record);
        if (entered == 0) {
          stop = StopsOnError();
        } else if (entered == 1) {
          const FolderFacts facts = FactsOf(record);
          const uint16_t nameLength = static_cast<uint16_t>(wcslen(record.cFileName));
          HANDLE subSearch;
          if (!(flags & OPT_NO_RECURSION) && openListing(&subSearch)) {
            // Walk into it: its first entry is in the record.
            levels.emplace_back();
            OpenLevel& sub = levels.back();
            sub.search = subSearch;
            sub.parentLength = restoreLength;
            wmemcpy(sub.parentStart, formerStart, kFormerStartLength);
            sub.facts = facts;
            sub.nameLength = nameLength;
            sub.ok = true;
            lastFailure = ERROR_SUCCESS;
            continue;
          }
          const int traversed = (flags & OPT_NO_RECURSION) ? 1 : 0;
          RestoreRecord(facts, path.c_str() + path.length() - nameLength, &record);
          const int left = OnLeaveFolder(path.c_str(), &record);
          stop = StopsOnError() && (traversed == 0 || left == 0);
        }
        path.Unjoin(restoreLength, formerStart);
      } else {
        stop = OnFile(path.c_str(), &record) == 0 && StopsOnError();
        path.Unjoin(restoreLength, formerStart);
      }
    }

    if (!stop) {
      // A failed call leaves no entry in the record; the layer of the POSIX build names
      // the entry it has stepped past there, which tells a listing that goes on from
      // one that fails in one place (Windows writes nothing).
      record.cFileName[0] = 0;
      if (FindNextFileW(level.search, &record)) {
        haveEntry = true;
        lastFailure = ERROR_SUCCESS;
        continue;
      }
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) {
        // The same failure again without a step forward would never end: the listing
        // is given up, its failure reported once.
        const bool advanced = record.cFileName[0] != 0;
        const bool repeated = !advanced && error == lastFailure;
        if (!repeated) {
          // A failure that names the entry it stepped past is that entry's.
          size_t restoreLength;
          wchar_t formerStart[kFormerStartLength];
          const bool named = advanced && path.Join(record.cFileName, &restoreLength, formerStart);
          Report(path.c_str(), error);
          if (named) path.Unjoin(restoreLength, formerStart);
        }
        if (StopsOnError() || repeated) {
          stop = true;
        } else {
          lastFailure = advanced ? ERROR_SUCCESS : error;
          haveEntry = false;
          continue;
        }
      }
    }

    // The deepest listing is over: it ran to its end, or it stops.
    if (stop) level.ok = false;
    FindClose(level.search);
    if (levels.size() == 1) return level.ok ? 1 : 0;
    RestoreRecord(level.facts, path.c_str() + path.length() - level.nameLength, &record);
    const int left = OnLeaveFolder(path.c_str(), &record);
    path.Unjoin(level.parentLength, level.parentStart);
    stopPending = StopsOnError() && (!level.ok || left == 0);
    levels.pop_back();
    lastFailure = ERROR_SUCCESS;
    haveEntry = false;
  }
}
