// Stream paths "<file>:NAME:$DATA" on POSIX, where streams are user.* xattrs.
// A ':' inside NAME is shown as U+F03A, so a stream path always splits at its
// last ':' before ":$DATA", also when the file's own name holds colons.
#pragma once

#include <string>

constexpr wchar_t kStreamColonStandIn = 0xF03A;

// Splits a stream path; false when the path names no stream (no ":NAME:$DATA" tail
// or an empty NAME). filePath gets the carrying file's path, xattrName "user.NAME".
bool SplitStreamPath(const wchar_t* path, std::wstring* filePath, std::string* xattrName);
// ":NAME:$DATA" for the extended attribute "user.NAME".
std::wstring StreamNameFromXattr(const std::string& xattrName);
