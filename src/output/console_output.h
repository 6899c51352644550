// The output operations through which every part of the program talks to the user.
#pragma once

#include <string>

#include "win32.h"

// A line to standard output: as Unicode to a console, else converted to the console's OEM
// code page.
int PrintConsole(const wchar_t* text);
// ASCII text as it is, at once, on the console where a key is then read, also when standard
// output is redirected; on standard output where there is no console (nor a key to read).
int PrintPrompt(const char* text);
// As PrintConsole, to standard error; flushes both streams so that they keep their order.
int PrintError(const wchar_t* text);
// "*** <path>: <system message>" on standard error (the path escaped as FormatErrorLine
// escapes).
int ReportSystemError(const wchar_t* path, DWORD code);
// How many texts PrintConsole, PrintPrompt and PrintError have printed so far: in a
// console any of them may have covered the spinner's mark, which is then shown again.
unsigned long long TextsPrinted();

// The text of a format with wsprintfW's conversions, as long as the text is: every printed
// line is made here, so no line is cut, whatever the length of its paths. Where standard
// output is a terminal, the control characters of its %s arguments (names, link targets,
// stream names) are shown escaped, so that no name can move the cursor, retitle the window
// or start a line of its own; redirected, every character is kept.
std::wstring FormatLine(const wchar_t* format, ...);
// The same for a line to standard error.
std::wstring FormatErrorLine(const wchar_t* format, ...);
// The text with its control characters (C0, DEL, C1) shown as a terminal listing shows
// them: \a \b \t \n \v \f \r, else the octal of their UTF-8 bytes (\033, \302\233).
std::wstring EscapeControlCharacters(const wchar_t* text, size_t length);

// An unsigned 64-bit size with "." between groups of three digits; out holds at least 28
// characters.
int FormatDottedSize(ULONGLONG value, wchar_t* out);

// The pair "%s (%s Bytes)" shows every size: short form first, exact count second, both
// from the same unsigned value.
struct SizePair {
  wchar_t shortForm[20];
  wchar_t dotted[28];
};
void FormatSizePair(ULONGLONG value, SizePair* pair);
// The short form of StrFormatByteSizeW for every unsigned 64-bit size; out holds 20 characters.
void FormatShortSize(ULONGLONG value, wchar_t* out);

// Flushes standard output. When any of it could not be written, says so on standard error
// (with the system's reason) and returns false.
bool FinishReport();
