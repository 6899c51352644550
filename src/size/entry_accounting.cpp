/*
 * Takes one file or stream through a fixed course: attributes, links, identity, hard links, then
 * size and clusters. Links and later names of a hard-linked file leave early, before their size
 * reaches the totals. The size of a file goes to the top of folderStack, so its folder must have
 * been entered first. Failures are reported and mostly only lower the result to 0, while the
 * counting goes on with what is known.
 */
#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "size/reparse_points.h"
#include "walk/options.h"

int FolderSizeCalculator::CountEntry(const wchar_t* path, const void* record, bool isStream) {
  bool success = true;
  bool counted = true;
  // Two views of the same record; isStream decides which one may be read.
  const WIN32_FIND_DATAW* findData = static_cast<const WIN32_FIND_DATAW*>(record);
  const WIN32_FIND_STREAM_DATA* streamData = static_cast<const WIN32_FIND_STREAM_DATA*>(record);

  CountedEntry facts = {};
  facts.name = isStream ? streamData->cStreamName : findData->cFileName;
  facts.isStream = isStream;
  facts.counted = true;

  DWORD attributes;
  if (!isStream) {
    ++fileCount;
    attributes = findData->dwFileAttributes;
  } else {
    attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      Report(path, GetLastError());
      // With no attributes known, the stream passes as a plain one: neither the link branch nor
      // the query for its size on disk is taken.
      attributes = 0;
    }
  }

  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A stream's attributes are its file's; so is its tag, which its record does not hold.
    facts.reparseTag = isStream ? ReadReparseTag(path) : findData->dwReserved0;
    if (IsLinkReparseTag(facts.reparseTag)) {
      ++reparseFileCount;
      const int inspected = InspectReparsePoint(path, this);
      if (observer != nullptr) {
        facts.isLink = true;
        facts.failed = inspected == 0;
        // A stream is counted by its record before it gets here; a link file adds nothing.
        if (isStream) facts.logicalSize = static_cast<ULONGLONG>(streamData->StreamSize.QuadPart);
        observer->OnCounted(facts);
      }
      // The link has raised fileCount and reparseFileCount, but folderStack and clusterCount stay
      // as they were.
      return inspected;
    }
    // A file whose filter keeps its data in it: listed (the file, not each of its streams),
    // then counted as the file it is.
    if (!isStream && (flags & OPT_LOG_REPARSE) && !InspectReparsePoint(path, this)) success = false;
  }

  ULONGLONG logicalSize = isStream ? static_cast<ULONGLONG>(streamData->StreamSize.QuadPart)
                                   : (static_cast<ULONGLONG>(findData->nFileSizeHigh) << 32) | findData->nFileSizeLow;

  // The handle asks for attributes only, not for the data. A stream is opened just to learn
  // whether it can be; a file also gives its identity and link count. If the open fails, the size
  // from the record still counts.
  HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Report(path, GetLastError());
    success = false;
  } else if (isStream) {
    CloseHandle(handle);
  } else {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
      Report(path, GetLastError());
      success = false;
    } else {
      facts.identified = true;
      facts.volumeSerialNumber = information.dwVolumeSerialNumber;
      facts.fileIndex = (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
      facts.linkCount = information.nNumberOfLinks;
      if (information.nNumberOfLinks > 1) CheckHardLink(handle, information, path, logicalSize, &counted, &success);
    }
    CloseHandle(handle);
  }

  facts.logicalSize = logicalSize;
  // A name whose data was counted under an earlier one adds no size, streams or clusters, though
  // fileCount includes it.
  if (!counted) {
    if (observer != nullptr) {
      facts.counted = false;
      facts.failed = !success;
      observer->OnCounted(facts);
    }
    return success ? 1 : 0;
  }

  // A stream's size is not added to the folder here, but its clusters are counted below.
  if (!isStream) {
    folderStack.back() += logicalSize;
    CountFileStreams(path);
  }

  ULONGLONG onDiskSize = logicalSize;
  if (attributes & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE)) {
    onDiskSize = OnDiskSize(path, attributes, logicalSize, &success);
  }
  // Rounded up to whole clusters: with clusters of 4096 bytes, 4097 bytes take (4097 + 4095) /
  // 4096 = 2, and 0 bytes take none. A cluster size of 0 means the volume could not be measured,
  // and the test keeps it from being a divisor.
  const ULONGLONG clusters = clusterSize != 0 ? (onDiskSize + clusterSize - 1) / clusterSize : 0;
  clusterCount += clusters;
  if (observer != nullptr) {
    // The observer gets the rounded size, 8192 for those 4097 bytes, or the plain size on disk
    // when no cluster size is known.
    facts.diskSize = clusterSize != 0 ? clusters * clusterSize : onDiskSize;
    facts.failed = !success;
    observer->OnCounted(facts);
  }
  return success ? 1 : 0;
}
