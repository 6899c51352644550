#include <cwchar>
#include <memory>

#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "walk/join_path.h"
#include "walk/options.h"

void FolderSizeCalculator::CountStream(const wchar_t* entryPath, const WIN32_FIND_STREAM_DATA* record, bool isFirst) {
  const size_t pathLength = wcslen(entryPath);
  // Room for the path, the longest long-path prefix, the name and the terminator; the path
  // itself may hold no more than kPathCapacity.
  const size_t capacity = pathLength + 8 + wcslen(record->cStreamName) + 1;
  std::unique_ptr<wchar_t[]> streamPath(new wchar_t[capacity]);
  wmemcpy(streamPath.get(), entryPath, pathLength + 1);
  // A file's path just under MAX_PATH makes a stream path beyond it.
  const bool fits = AppendToPath(streamPath.get(), capacity < kPathCapacity ? capacity : kPathCapacity,
                                 record->cStreamName, kUseLongPathPrefix) != 0;

  if (flags & OPT_LOG_STREAMS) {
    SizePair size;
    FormatSizePair(static_cast<ULONGLONG>(record->StreamSize.QuadPart), &size);
    if (isFirst) PrintConsole(FormatLine(L"STREAMS: %s\n", entryPath).c_str());
    PrintConsole(
        FormatLine(L"         %s - %s (%s Bytes)\n", record->cStreamName, size.shortForm, size.dotted).c_str());
  }

  ++streamCount;
  streamSize += static_cast<ULONGLONG>(record->StreamSize.QuadPart);
  if (fits) {
    CountEntry(streamPath.get(), record, true);
  } else {
    // The stream is counted from its record; its own path cannot be built to look closer.
    Report(entryPath, ERROR_FILENAME_EXCED_RANGE);
  }
}

void FolderSizeCalculator::ReportStreamListEnd(const wchar_t* path) const {
  DWORD error = GetLastError();
  if (error != ERROR_HANDLE_EOF) Report(path, error);
}

void FolderSizeCalculator::CountFileStreams(const wchar_t* filePath) {
  if (findFirstStream == nullptr || findNextStream == nullptr || findStreamClose == nullptr) return;
  WIN32_FIND_STREAM_DATA record;
  HANDLE search = findFirstStream(filePath, FindStreamInfoStandard, &record, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  // The first record is the unnamed data stream, already counted as the file's size.
  bool isFirst = true;
  while (findNextStream(search, &record)) {
    if (isFirst) ++filesWithStreams;
    CountStream(filePath, &record, isFirst);
    isFirst = false;
  }
  ReportStreamListEnd(filePath);
  findStreamClose(search);
}

void FolderSizeCalculator::CountFolderStreams(const wchar_t* folderPath) {
  if (findFirstStream == nullptr || findNextStream == nullptr || findStreamClose == nullptr) return;
  WIN32_FIND_STREAM_DATA record;
  HANDLE search = findFirstStream(folderPath, FindStreamInfoStandard, &record, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  // A folder has no unnamed data stream: every record counts.
  bool isFirst = true;
  do {
    if (isFirst) ++foldersWithStreams;
    CountStream(folderPath, &record, isFirst);
    isFirst = false;
  } while (findNextStream(search, &record));
  ReportStreamListEnd(folderPath);
  findStreamClose(search);
}
