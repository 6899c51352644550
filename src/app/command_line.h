// The command line: option bits, subtotal depth, root folders and program flags.
#pragma once

#include <string>

#include "win32.h"

class FolderSizeCalculator;

// The program-level flag word (APP_SHOW_USAGE, APP_WAIT_FOR_KEY).
extern DWORD appFlags;
// The file of -o:<Datei>, as typed; empty when no export was asked for.
extern std::wstring exportPath;

// 0: go on; 1: syntax error, already printed; 2: invalid folder, already printed.
// Option words are lower-cased in place in argv.
int ParseCommandLine(int argc, wchar_t** argv, FolderSizeCalculator* calculator);
void PrintUsage();
// The licence line that follows the banner's name, version and credits (--version).
void PrintVersion();
