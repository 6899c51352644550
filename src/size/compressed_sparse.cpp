/*
 * Asks the system how much a compressed or sparse entry takes on disk, logs the entry if its
 * option is set and adds it to one of two sets of totals. A failed query leaves before the log and
 * the totals.
 */
#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "walk/options.h"

ULONGLONG FolderSizeCalculator::OnDiskSize(const wchar_t* path, DWORD attributes, ULONGLONG logicalSize,
                                           bool* success) {
  // An entry with both attributes counts as compressed only.
  const bool compressed = (attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  DWORD high = 0;
  // 0xFFFFFFFF can also be the true low half of a size, so only the last error tells failure
  // apart, and an old one must not linger.
  SetLastError(0);
  DWORD low = GetCompressedFileSizeW(path, &high);
  if (low == INVALID_FILE_SIZE) {
    DWORD error = GetLastError();
    if (error != 0) {
      Report(path, error);
      *success = false;
      // Without a size on disk the entry keeps its logical size, for the clusters too.
      return logicalSize;
    }
  }
  ULONGLONG diskSize = (static_cast<ULONGLONG>(high) << 32) | low;

  DWORD logOption = compressed ? OPT_LOG_COMPRESSED : OPT_LOG_SPARSE;
  if (flags & logOption) {
    PrintConsole(FormatLine(compressed ? L"KOMPRIMIERT: %s\n" : L"SPARSE FILE: %s\n", path).c_str());
  }
  if (compressed) {
    ++compressedFileCount;
    compressedDiskSize += diskSize;
    compressedLogicalSize += logicalSize;
  } else {
    ++sparseFileCount;
    sparseDiskSize += diskSize;
    sparseLogicalSize += logicalSize;
  }
  return diskSize;
}
