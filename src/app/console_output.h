// The output operations through which every part of the program talks to the user.
#pragma once

#include "win32.h"

// A line to standard output, converted to the console's code page.
int PrintConsole(const wchar_t* text);
// As PrintConsole, to standard error; flushes both streams so that they keep their order.
int PrintError(const wchar_t* text);
// "*** <path>: <system message>" on standard error.
int ReportSystemError(const wchar_t* path, DWORD code);
// Byte count with "." between groups of three digits; out holds at least 28 characters.
int FormatDottedNumber(LONGLONG value, wchar_t* out);

// The pair "%s (%s Bytes)" shows every size: short form first, exact count second.
struct SizePair {
  wchar_t shortForm[20];
  wchar_t dotted[28];
};
void FormatSizePair(ULONGLONG value, SizePair* pair);
