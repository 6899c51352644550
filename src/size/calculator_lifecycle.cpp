#include <cstring>

#include "output/console_output.h"
#include "size/folder_size_calculator.h"
#include "walk/options.h"

namespace {

const char kSpinnerMarks[4] = {'-', '\\', '|', '/'};

// The stream's buffer holds a mark and its carriage return, so that its flush writes both
// at once: the console device is the dearest thing the walk writes to.
constexpr size_t kConsoleBufferSize = 16;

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
      spinnerShown(-1),
      spinnerShownAfter(0),
      console(nullptr),
      osMajorVersion(0),
      findFirstStream(nullptr),
      findNextStream(nullptr),
      findStreamClose(nullptr),
      fileIdOf(nullptr),
      observer(nullptr) {
  console = OpenConsoleDevice();
  // Every mark reaches the screen at once: it is flushed as soon as it is written.
  if (console != nullptr) setvbuf(console, nullptr, _IOFBF, kConsoleBufferSize);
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
  // Present from Windows Vista on; the class of the 128-bit identity is known from Windows 8.
  fileIdOf = reinterpret_cast<FileIdFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"Kernel32.dll"), "GetFileInformationByHandleEx")));
}

FolderSizeCalculator::~FolderSizeCalculator() {
  if (console != nullptr) fclose(console);
}

void FolderSizeCalculator::Report(const wchar_t* path, DWORD code) const {
  if (flags & OPT_REPORT_ERRORS) ReportSystemError(path, code);
}

int FolderSizeCalculator::OnFile(const wchar_t* path, const WIN32_FIND_DATAW* findData) {
  ShowSpinner();
  if (++spinnerTick >= 4 * spinnerDivisor) spinnerTick = 0;
  return CountEntry(path, findData, false);
}

void FolderSizeCalculator::ShowSpinner() {
  if (console == nullptr) return;
  const LONG mark = spinnerTick / spinnerDivisor;
  // The same mark again, with nothing printed over it, would leave the screen as it is.
  if (mark == spinnerShown && TextsPrinted() == spinnerShownAfter) return;
  // In the background nothing is drawn; the mark comes when the program is back in front.
  if (!ShowConsoleMark(console, kSpinnerMarks[mark])) return;
  spinnerShown = mark;
  spinnerShownAfter = TextsPrinted();
}

void FolderSizeCalculator::ClearSpinner() {
  if (console == nullptr || spinnerShown == -1) return;
  // Standard output may go elsewhere (a file, a pager): the mark must not stay on the screen.
  ClearConsoleMark(console);
  spinnerShown = -1;
}
