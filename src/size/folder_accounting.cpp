#include <cwchar>
#include <memory>
#include <string>

#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "size/reparse_points.h"
#include "walk/options.h"

namespace {

// The path of the volume that holds a folder, as the system names it: its mount point, a
// mounted folder too, with its last backslash ("C:\", "C:\Mounted\", "\\server\share\").
bool VolumePathOf(const wchar_t* folderPath, std::wstring* volumePath) {
  // A volume path is a start of the folder's path or a volume's own name ("\\?\Volume{...}\").
  const DWORD capacity = static_cast<DWORD>(wcslen(folderPath) + MAX_PATH);
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[capacity]);
  if (!GetVolumePathNameW(folderPath, buffer.get(), capacity)) return false;
  volumePath->assign(buffer.get());
  return true;
}

}  // namespace

void FolderSizeCalculator::MeasureVolume(const wchar_t* rootPath) {
  std::wstring volumePath;
  if (!VolumePathOf(rootPath, &volumePath)) {
    // A form the system names no volume for (Wine's "\\?\unix\"): the root folder itself
    // lies on the volume, and the call measures the volume of any folder it is given.
    volumePath.assign(rootPath);
    if (volumePath.empty() || volumePath.back() != kPathSeparator) volumePath += kPathSeparator;
  }
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (GetDiskFreeSpaceW(volumePath.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
    clusterSize = static_cast<DWORD>(sectorsPerCluster * bytesPerSector);
  } else {
    Report(volumePath.c_str(), GetLastError());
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
