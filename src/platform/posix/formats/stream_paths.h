// Stream paths "<file>:NAME:$DATA" on POSIX, where streams are user.* xattrs.
// A ':' inside NAME is shown as U+F03A (a U+F03A of NAME as its escaped bytes),
// one inside a listed file name as kNameColon (text_codec.h), so the ':'
// characters of a stream path are its separators. It splits at its last ':'
// before ":$DATA", which also keeps a ':' of a caller's own file part in the name.
#pragma once

#include <cstddef>
#include <string>

constexpr wchar_t kStreamColonStandIn = 0xF03A;
// The extended attributes that hold streams, and the tail of every stream path.
constexpr char kUserPrefix[] = "user.";
constexpr size_t kUserPrefixLength = sizeof(kUserPrefix) - 1;
constexpr wchar_t kDataTail[] = L":$DATA";
constexpr size_t kDataTailLength = sizeof(kDataTail) / sizeof(kDataTail[0]) - 1;

// Splits a stream path; false when the path names no stream (no ":NAME:$DATA" tail
// or an empty NAME). filePath gets the carrying file's path, xattrName "user.NAME".
bool SplitStreamPath(const wchar_t* path, std::wstring* filePath, std::string* xattrName);
// Cuts a "::$DATA" tail, which names the file's own data, off a path that has more
// than the tail; false when there is none.
bool StripUnnamedDataTail(std::wstring* path);
// ":NAME:$DATA" for the extended attribute "user.NAME".
std::wstring StreamNameFromXattr(const std::string& xattrName);
