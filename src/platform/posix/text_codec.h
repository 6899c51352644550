// UTF-8 <-> wchar_t for names and output. Bytes that are not part of a valid
// UTF-8 sequence decode to U+DC00 + byte and encode back to that byte, so every
// file name round-trips unchanged.
#pragma once

#include <string>

std::wstring DecodeUtf8(const char* bytes, size_t length);
std::wstring DecodeUtf8(const std::string& bytes);
std::string EncodeUtf8(const wchar_t* text, size_t length);
std::string EncodeUtf8(const wchar_t* text);
