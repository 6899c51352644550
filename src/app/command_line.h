// The command line: option bits, subtotal depth, root folders and program flags.
#pragma once

#include <string>

#include "win32.h"

class FolderSizeCalculator;

constexpr DWORD APP_SHOW_USAGE = 0x1;
constexpr DWORD APP_WAIT_FOR_KEY = 0x2;
constexpr DWORD APP_SHOW_VERSION = 0x4;
// The program-level flag word (APP_SHOW_USAGE, APP_WAIT_FOR_KEY, APP_SHOW_VERSION).
extern DWORD appFlags;
// The file of -o:<Datei>, as typed; empty when no export was asked for.
extern std::wstring exportPath;

// 0: go on; 1: syntax error, already printed; 2: invalid folder, already printed.
// Option words are lower-cased in place in argv.
int ParseCommandLine(int argc, wchar_t** argv, FolderSizeCalculator* calculator);
void PrintUsage();
// The licence line that follows the banner's name, version and credits (--version).
void PrintVersion();
