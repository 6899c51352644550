#include <cstring>

#include "app/console_output.h"
#include "app/options.h"
#include "size/folder_size_calculator.h"

namespace {

const wchar_t kSpinnerMarks[4] = {L'-', L'\\', L'|', L'/'};

}  // namespace

FolderSizeCalculator::FolderSizeCalculator()
    : subtotalDepth(0),
      netSize(0),
      fileCount(0),
      folderCount(0),
      reparseFileCount(0),
      reparseFolderCount(0),
      compressedFileCount(0),
      compressedDiskSize(0),
      compressedLogicalSize(0),
      sparseFileCount(0),
      sparseDiskSize(0),
      sparseLogicalSize(0),
      clusterSize(0),
      sizeWithSlack(0),
      clusterCount(0),
      streamCount(0),
      filesWithStreams(0),
      foldersWithStreams(0),
      streamSize(0),
      spinnerTick(0),
      spinnerDivisor(100),
      console(nullptr),
      osMajorVersion(0),
      findFirstStream(nullptr),
      findNextStream(nullptr),
      findStreamClose(nullptr) {
  console = OpenConsoleDevice();
  // Every mark must reach the screen at once.
  if (console != nullptr) setvbuf(console, nullptr, _IONBF, 0);
  flags |= OPT_REPORT_ERRORS;

  OSVERSIONINFOW version;
  memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExW(&version);
  osMajorVersion = version.dwMajorVersion;
  StreamFunctions functions = SelectStreamFunctions(osMajorVersion);
  findFirstStream = functions.findFirstStream;
  findNextStream = functions.findNextStream;
  findStreamClose = functions.findStreamClose;
}

FolderSizeCalculator::~FolderSizeCalculator() {
  if (console != nullptr) fclose(console);
}

void FolderSizeCalculator::Report(const wchar_t* path, DWORD code) const {
  if (flags & OPT_REPORT_ERRORS) ReportSystemError(path, code);
}

int FolderSizeCalculator::OnFile(const wchar_t* path, const WIN32_FIND_DATAW* findData) {
  if (console != nullptr) fwprintf(console, L"%c\r", kSpinnerMarks[spinnerTick / spinnerDivisor]);
  if (++spinnerTick >= 4 * spinnerDivisor) spinnerTick = 0;
  return CountEntry(path, findData, false);
}
