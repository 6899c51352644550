// The arguments of a Windows command line, read as the user meant them. The C runtime's rules
// take a backslash before a quote as an escape, so "D:\Daten\" (what a shell passes for a
// quoted folder with its last backslash) gives D:\Daten" and swallows what follows into it.
// A quote is never part of a Windows name: here every quote opens or closes a quoted part,
// and a backslash before it stays a backslash. Pure text rules, built on both platforms.
#pragma once

#include <string>
#include <vector>

// The program's name first, as the C runtime takes it (up to the first blank, or within
// its quotes), then each argument: split at blanks and tabs outside quotes; 2n backslashes
// before a quote give n, 2n + 1 give n + 1, and the quote opens or closes; other
// backslashes are kept as they stand.
std::vector<std::wstring> SplitWindowsCommandLine(const wchar_t* commandLine);
