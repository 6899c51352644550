// The one concrete walker: every figure of a run, the per-folder subtotals and the hooks.
#pragma once

#include <cstdio>
#include <vector>

#include "size/hard_link_registry.h"
#include "size/walk_observer.h"
#include "streams/stream_functions.h"
#include "walk/folder_traverser.h"
#include "win32.h"

class FolderSizeCalculator : public FolderTraverser {
 public:
  FolderSizeCalculator();
  ~FolderSizeCalculator();
  FolderSizeCalculator(const FolderSizeCalculator&) = delete;
  FolderSizeCalculator& operator=(const FolderSizeCalculator&) = delete;

  int Run() override;
  int OnFile(const wchar_t* path, const WIN32_FIND_DATAW* findData) override;
  int OnEnterFolder(const wchar_t* path, const WIN32_FIND_DATAW* findData) override;
  int OnLeaveFolder(const wchar_t* path, const WIN32_FIND_DATAW* findData) override;
  // Accounts for one file of the walk (isStream false, record is WIN32_FIND_DATAW) or one
  // alternate data stream (isStream true, record is WIN32_FIND_STREAM_DATA).
  virtual int CountEntry(const wchar_t* path, const void* record, bool isStream);

  // The hard-link pass over the registry and the summary blocks, from the members as they stand.
  void PrintSummary();

  LONG subtotalDepth;
  std::vector<ULONGLONG> folderStack;
  ULONGLONG netSize;
  LONG fileCount;
  LONG folderCount;
  LONG reparseFileCount;
  LONG reparseFolderCount;
  LONG compressedFileCount;
  ULONGLONG compressedDiskSize;
  ULONGLONG compressedLogicalSize;
  LONG sparseFileCount;
  ULONGLONG sparseDiskSize;
  ULONGLONG sparseLogicalSize;
  HardLinkTable hardLinks;
  DWORD clusterSize;
  ULONGLONG sizeWithSlack;
  ULONGLONG clusterCount;
  LONG streamCount;
  LONG filesWithStreams;
  LONG foldersWithStreams;
  ULONGLONG streamSize;
  LONG spinnerTick;
  LONG spinnerDivisor;
  // The mark on the console (-1 before the first) and TextsPrinted() when it was written:
  // a mark is written only when the screen would show another one.
  LONG spinnerShown;
  unsigned long long spinnerShownAfter;
  FILE* console;
  DWORD osMajorVersion;
  FindFirstStreamFunction findFirstStream;
  FindNextStreamFunction findNextStream;
  FindStreamCloseFunction findStreamClose;
  // The 128-bit file identity query; null where the system has none.
  FileIdFunction fileIdOf;
  // Follows the walk entry by entry when set (the export); not owned.
  WalkObserver* observer;

 protected:
  void OnWalkFailure() const override;

 private:
  void ResetCounters();
  // The mark for the file about to be counted, followed by a carriage return, on the console.
  void ShowSpinner();
  // A blank over the mark shown last, once the walk is over.
  void ClearSpinner();
  void Report(const wchar_t* path, DWORD code) const;
  void MeasureVolume(const wchar_t* rootPath);
  void PrintSubtotalLine(const wchar_t* path, ULONGLONG value) const;
  // -l or -la: the hard-link registry keeps the names met, which the listing prints.
  bool ListsHardLinks() const;
  // Registers a multiply-linked file or marks a later name as not to be counted.
  void CheckHardLink(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information, const wchar_t* path,
                     ULONGLONG logicalSize, bool* counted, bool* success);
  // The size on disk of a compressed or sparse entry; clears success when it cannot be had.
  ULONGLONG OnDiskSize(const wchar_t* path, DWORD attributes, ULONGLONG logicalSize, bool* success);
  void CountFileStreams(const wchar_t* filePath);
  void CountFolderStreams(const wchar_t* folderPath);
  void CountStream(const wchar_t* entryPath, const WIN32_FIND_STREAM_DATA* record, bool isFirst);
  void ReportStreamListEnd(const wchar_t* path) const;
};
