/*
 * Runs the folder walk and prints its totals in German. Run zeroes the counters, turns off WOW64
 * file redirection where it applies, lets FolderTraverser::Run drive the walk, restores
 * redirection and then prints. PrintSummary takes the repeated names from the hard-link table,
 * then corrects the net size section by section for compressed, sparse and stream data, so the
 * closing total depends on the sections before it. It has to come after the walk, because it reads
 * the finished counters and puts the table in key order.
 */
#include <cwchar>

#include "output/console_output.h"
#include "size/folder_size_calculator.h"

namespace {

typedef BOOL(WINAPI* IsWow64ProcessFunction)(HANDLE process, BOOL* isWow64);
typedef BOOL(WINAPI* Wow64DisableFunction)(PVOID* oldValue);
typedef BOOL(WINAPI* Wow64RevertFunction)(PVOID oldValue);

template <typename Function>
Function LookUp(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // The step through void (*)() keeps GCC's -Wcast-function-type warning quiet; a null from
  // GetProcAddress stays null, so callers test the result before use.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The format must hold two %s, the short form first and the dotted byte count second.
void PrintSizeLine(const wchar_t* format, ULONGLONG value) {
  SizePair size;
  FormatSizePair(value, &size);
  PrintConsole(FormatLine(format, size.shortForm, size.dotted).c_str());
}

}  // namespace

void FolderSizeCalculator::ResetCounters() {
  netSize = 0;
  fileCount = 0;
  folderCount = 0;
  reparseFileCount = 0;
  reparseFolderCount = 0;
  compressedFileCount = 0;
  compressedDiskSize = 0;
  compressedLogicalSize = 0;
  sparseFileCount = 0;
  sparseDiskSize = 0;
  sparseLogicalSize = 0;
  sizeWithSlack = 0;
  streamCount = 0;
  filesWithStreams = 0;
  foldersWithStreams = 0;
  streamSize = 0;
}

int FolderSizeCalculator::Run() {
  ResetCounters();

  HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
  auto isWow64Process = LookUp<IsWow64ProcessFunction>(kernel, "IsWow64Process");
  auto disableRedirection = LookUp<Wow64DisableFunction>(kernel, "Wow64DisableWow64FsRedirection");
  auto revertRedirection = LookUp<Wow64RevertFunction>(kernel, "Wow64RevertWow64FsRedirection");
  BOOL isWow64 = FALSE;
  PVOID redirectionState = nullptr;
  // If either function is absent, isWow64 stays FALSE and the revert after the walk is skipped
  // too.
  if (isWow64Process != nullptr && disableRedirection != nullptr) {
    isWow64Process(GetCurrentProcess(), &isWow64);
    // Without this, a 32-bit process on 64-bit Windows that opens System32 is shown SysWOW64
    // instead.
    if (isWow64) disableRedirection(&redirectionState);
  }

  int result = FolderTraverser::Run();
  ClearSpinner();

  if (isWow64 && revertRedirection != nullptr) revertRedirection(redirectionState);

  PrintSummary();
  return result;
}

void FolderSizeCalculator::PrintSummary() {
  LONG extraNames = 0;
  ULONGLONG extraBytes = 0;
  bool headerPending = true;
  for (const auto& entry : hardLinks.InKeyOrder()) {
    const HardLinkRecord& record = entry.second;
    // A record starts with seenCount 1, so this cannot go below 0. A 100-byte file met under 3
    // names gives 2 extra names and 200 extra bytes.
    DWORD extra = record.seenCount - 1;
    extraNames += static_cast<LONG>(extra);
    extraBytes += static_cast<ULONGLONG>(extra) * record.size;
    if (ListsHardLinks()) PrintHardLinkRecord(headerPending, this, record, hardLinks.KeptNamesOf(entry.first));
  }

  ULONGLONG total = netSize;

  PrintConsole(FormatLine(L" \nBrutto:\n\t%d Dateien, %d Ordner\n", fileCount, folderCount).c_str());
  // Later names of a file are not counted in netSize, so the gross size adds their bytes back.
  PrintSizeLine(L"\t%s (%s Bytes)\n", netSize + extraBytes);

  if (reparseFileCount + reparseFolderCount != 0) {
    PrintConsole(
        FormatLine(L"Symlinks/Junctions:\n\t%d Dateien, %d Ordner\n", reparseFileCount, reparseFolderCount).c_str());
  }

  if (extraNames != 0) {
    SizePair size;
    FormatSizePair(extraBytes, &size);
    PrintConsole(
        FormatLine(L"Hardlinks:\n\t%d Dateien\n\t%s (%s Bytes)\n", extraNames, size.shortForm, size.dotted).c_str());
  }

  if (compressedFileCount != 0) {
    PrintConsole(FormatLine(L"Komprimiert:\n\t%d Dateien\n", compressedFileCount).c_str());
    PrintSizeLine(L"\tUnkomprimiert: %s (%s Bytes)\n", compressedLogicalSize);
    PrintSizeLine(L"\tKomprimiert: %s (%s Bytes)\n", compressedDiskSize);
    if (compressedLogicalSize != 0) {
      double logical = static_cast<double>(compressedLogicalSize);
      double disk = static_cast<double>(compressedDiskSize);
      // Share of bytes saved: 400 logical and 100 on disk give 75.0; more on disk than logical
      // gives a negative rate.
      double rate = (logical - disk) / logical * 100.0;
      wchar_t rateLine[100];
      swprintf(rateLine, 100, L"\tDurchschnittliche Kompressionsrate: %4.1f%%\n", rate);
      PrintConsole(rateLine);
    }
    // Swaps logical size for allocation: a total of 1000 with 400 logical and 150 on disk becomes
    // 750.
    total = total + compressedDiskSize - compressedLogicalSize;
  }

  if (sparseFileCount != 0) {
    PrintConsole(FormatLine(L"Sparse Files:\n\t%d Dateien\n", sparseFileCount).c_str());
    PrintSizeLine(L"\tGesamtgröße: %s (%s Bytes)\n", sparseLogicalSize);
    PrintSizeLine(L"\tBelegt: %s (%s Bytes)\n", sparseDiskSize);
    total = total + sparseDiskSize - sparseLogicalSize;
  }

  if (streamCount != 0) {
    PrintConsole(FormatLine(L"Alternate Data Streams:\n\t%d Streams in %d Dateien und %d Ordnern\n", streamCount,
                            filesWithStreams, foldersWithStreams)
                     .c_str());
    PrintSizeLine(L"\t%s (%s Bytes)\n", streamSize);
    // The gross figure printed earlier does not include streamSize.
    total += streamSize;
  }

  // Counts wrap as 32-bit values, as they are printed.
  LONG totalFiles = static_cast<LONG>(static_cast<DWORD>(streamCount) - static_cast<DWORD>(extraNames) -
                                      static_cast<DWORD>(reparseFileCount) + static_cast<DWORD>(fileCount));
  // Subtracting as DWORD avoids signed overflow, which is undefined; 10 folders with 2 reparse
  // folders give 8.
  LONG totalFolders = static_cast<LONG>(static_cast<DWORD>(folderCount) - static_cast<DWORD>(reparseFolderCount));
  SizePair totalSize;
  FormatSizePair(total, &totalSize);
  PrintConsole(FormatLine(streamCount != 0 ? L"Total:\n\t%d Dateien und Streams, %d Ordner\n\t%s (%s Bytes)\n"
                                           : L"Total:\n\t%d Dateien, %d Ordner\n\t%s (%s Bytes)\n",
                          totalFiles, totalFolders, totalSize.shortForm, totalSize.dotted)
                   .c_str());

  // A figure of its own, not added to the total; 0 leaves the line out.
  if (sizeWithSlack != 0) PrintSizeLine(L"\tInklusive Cluster-Verschnitt: %s (%s Bytes)\n", sizeWithSlack);
}
