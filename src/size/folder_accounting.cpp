#include <cwchar>
#include <memory>

#include "app/console_output.h"
#include "app/options.h"
#include "size/folder_size_calculator.h"
#include "size/reparse_points.h"

void FolderSizeCalculator::MeasureVolume(const wchar_t* rootPath) {
  // The whole root is stripped: a cut copy may lie on another volume than the root,
  // when a volume is mounted deeper than the cut.
  const size_t length = wcslen(rootPath);
  std::unique_ptr<wchar_t[]> volumeRoot(new wchar_t[length + 1]);
  wmemcpy(volumeRoot.get(), rootPath, length + 1);
  PathStripToRootW(volumeRoot.get());
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (GetDiskFreeSpaceW(volumeRoot.get(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
    clusterSize = static_cast<DWORD>(sectorsPerCluster * bytesPerSector);
  } else {
    Report(volumeRoot.get(), GetLastError());
    clusterSize = 0;
  }
  clusterCount = 0;
}

int FolderSizeCalculator::OnEnterFolder(const wchar_t* path, const WIN32_FIND_DATAW* findData) {
  ++folderCount;
  CountedEntry facts = {};
  // A root is known by its full path; its record may hold no name.
  facts.name = folderStack.empty() ? path : findData->cFileName;
  facts.isFolder = true;
  facts.counted = true;
  if (findData->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) facts.reparseTag = findData->dwReserved0;
  if (!folderStack.empty() && (findData->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (IsLinkReparseTag(findData->dwReserved0)) {
      ++reparseFolderCount;
      const int inspected = InspectReparsePoint(path, this);
      if (observer != nullptr) {
        facts.isLink = true;
        facts.failed = inspected == 0;
        observer->OnCounted(facts);
      }
      return 2;
    }
    // A folder whose filter keeps its entries in it: listed, then walked as any folder.
    if (flags & OPT_LOG_REPARSE) InspectReparsePoint(path, this);
  }
  if (folderStack.empty()) MeasureVolume(path);
  folderStack.push_back(0);
  CountFolderStreams(path);
  if (observer != nullptr) observer->OnFolderEntered(facts);
  return 1;
}

void FolderSizeCalculator::PrintSubtotalLine(const wchar_t* path, ULONGLONG value) const {
  SizePair size;
  FormatSizePair(value, &size);
  PrintConsole(FormatLine(L">>> %s: %s (%s Bytes)\n", path, size.shortForm, size.dotted).c_str());
}

int FolderSizeCalculator::OnLeaveFolder(const wchar_t* path, const WIN32_FIND_DATAW*) {
  if (observer != nullptr) observer->OnFolderLeft();
  ULONGLONG value = folderStack.back();
  folderStack.pop_back();
  if (!folderStack.empty()) {
    folderStack.back() += value;
  } else {
    netSize += value;
    sizeWithSlack += static_cast<ULONGLONG>(clusterSize) * clusterCount;
  }
  // A negative depth, taken unsigned, asks for a line for every folder.
  if (static_cast<DWORD>(folderStack.size()) < static_cast<DWORD>(subtotalDepth)) PrintSubtotalLine(path, value);
  return 1;
}

void FolderSizeCalculator::OnWalkFailure() const {
  if (observer != nullptr) observer->OnListingFailed();
}
