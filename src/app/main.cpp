// Program entry: banner, command line, then the usage text, an error exit or a run.
#include <cstdio>

#include "app/banner.h"
#include "app/command_line.h"
#include "app/console_output.h"
#include "app/options.h"
#include "size/folder_size_calculator.h"

namespace {

void PromptAndWaitForKey() {
  printf("\nWeiter mit Taste ...");
  fflush(stdout);
  ReadKeyWithoutEcho();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  FolderSizeCalculator calculator;
  PrintBanner();
  appFlags = 0;
  int parsed = ParseCommandLine(argc, argv, &calculator);
  if (parsed != 0) {
    if (parsed == 1) PrintUsage();
    if (appFlags & APP_WAIT_FOR_KEY) PromptAndWaitForKey();
    return 1;
  }
  if (appFlags & APP_SHOW_USAGE) {
    PrintUsage();
    if (appFlags & APP_WAIT_FOR_KEY) PromptAndWaitForKey();
    return 0;
  }
  calculator.Run();
  if (appFlags & APP_WAIT_FOR_KEY) PromptAndWaitForKey();
  PrintConsole(L"\n");
  return 0;
}
