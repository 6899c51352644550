/*
 * Writes the opening banner to the console in three calls, with the version joined in at compile
 * time.
 */
#include "app/banner.h"

#include "app/version.h"
#include "output/console_output.h"

void PrintBanner() {
  PrintConsole(L"\nDirometer v" DIROMETER_VERSION L" - Zeigt die wahre Größe von Ordnern an.\n");
  PrintConsole(L"(c) 2026 Dirometer-Projekt\n");
  PrintConsole(L"Geschrieben von den Dirometer-Entwicklern\n\n");
}
