// Program entry: banner, command line, then the usage text, an error exit or a run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/banner.h"
#include "app/command_line.h"
#include "export/walk_export.h"
#include "output/console_output.h"
#include "size/folder_size_calculator.h"

namespace {

// Exit statuses.
constexpr int kStatusRun = 0;                // after a run, also when errors were reported
constexpr int kStatusCommandLine = 1;        // syntax error or invalid folder
constexpr int kStatusReportIncomplete = 2;   // standard output could not be written completely
constexpr int kStatusOutOfMemory = 3;        // an allocation failed

void PromptAndWaitForKey() {
  PrintPrompt("\nWeiter mit Taste ...");
  ReadKeyWithoutEcho();
}

// Called by every allocation that fails. Nothing here allocates: what the report holds so far
// is written out, the message is plain ASCII (the same bytes in every code page). Said once:
// a second thread whose allocation fails meanwhile waits for the end.
[[noreturn]] void EndForLackOfMemory() {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  fflush(stdout);
  fputs("*** Fehler: Zu wenig Arbeitsspeicher.\n", stderr);
  fflush(stderr);
  std::_Exit(kStatusOutOfMemory);
}

// Installed while the program starts, before any entry code (the POSIX entry converts the
// arguments before wmain) asks for memory.
const std::new_handler kStartupNewHandler = std::set_new_handler(EndForLackOfMemory);

int RunProgram(int argc, wchar_t** argv) {
  FolderSizeCalculator calculator;
  PrintBanner();
  appFlags = 0;
  int parsed = ParseCommandLine(argc, argv, &calculator);
  if (parsed != 0) {
    if (parsed == 1) PrintUsage();
    if (appFlags & APP_WAIT_FOR_KEY) PromptAndWaitForKey();
    return kStatusCommandLine;
  }
  if (appFlags & (APP_SHOW_USAGE | APP_SHOW_VERSION)) {
    if (appFlags & APP_SHOW_VERSION) {
      PrintVersion();
    } else {
      PrintUsage();
    }
    if (appFlags & APP_WAIT_FOR_KEY) PromptAndWaitForKey();
    return kStatusRun;
  }
  WalkExport walkExport;
  if (!exportPath.empty()) {
    if (!walkExport.Open(exportPath.c_str(), calculator.roots)) {
      ReportSystemError(exportPath.c_str(), GetLastError());
      if (appFlags & APP_WAIT_FOR_KEY) PromptAndWaitForKey();
      return kStatusCommandLine;
    }
    calculator.observer = &walkExport;
  }
  calculator.Run();
  const bool exported = walkExport.Close();
  if (appFlags & APP_WAIT_FOR_KEY) PromptAndWaitForKey();
  PrintConsole(L"\n");
  return exported ? kStatusRun : kStatusReportIncomplete;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Writable: option words are lower-cased in place.
  std::vector<std::wstring> arguments = ProgramArguments(argc, argv);
  std::vector<wchar_t*> pointers;
  for (std::wstring& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  int status = RunProgram(static_cast<int>(arguments.size()), pointers.data());
  // A report cut short is a failure; a command-line error keeps its own status.
  if (!FinishReport() && status == kStatusRun) status = kStatusReportIncomplete;
  return status;
}
