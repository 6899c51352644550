// JSON text from the bytes of names: what a JSON reader gives back is the name's bytes.
#pragma once

#include <cstddef>
#include <string>

// Appends bytes as a JSON string (quotes included). Valid UTF-8 is kept as it is; quotes,
// backslashes and control characters are escaped; a byte that is no part of valid UTF-8 is
// written as the escape \udcXX of its value, the form in which readers that keep undecodable
// bytes (Python's surrogateescape) give it back.
void AppendJsonString(const char* bytes, size_t length, std::string* out);
void AppendJsonString(const std::string& bytes, std::string* out);

// The bytes that stand for a wide name (the file system's own bytes where it has them).
std::string NameBytes(const wchar_t* name);
