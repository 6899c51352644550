#include "app/banner.h"

#include "app/console_output.h"
#include "app/version.h"

void PrintBanner() {
  PrintConsole(L"\nDirometer v" DIROMETER_VERSION L" - Zeigt die wahre Größe von Ordnern an.\n");
  PrintConsole(L"(c) 2026 Dirometer-Projekt\n");
  PrintConsole(L"Geschrieben von den Dirometer-Entwicklern\n\n");
}
