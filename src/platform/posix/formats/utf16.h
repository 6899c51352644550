// UTF-16 <-> wchar_t (UTF-32) for the records that carry UTF-16LE names.
// Lone surrogates (the U+DC00 + byte stand-ins of undecodable name bytes among
// them) pass through unchanged both ways, so every name round-trips.
#pragma once

#include <cstddef>
#include <string>

std::u16string ToUtf16(const std::wstring& text);
std::wstring FromUtf16(const char16_t* units, size_t count);

// `units` UTF-16LE code units as they lie in bytes (of NTFS names and keys).
std::u16string ReadUtf16LittleEndian(const unsigned char* bytes, size_t units);
// The same into *text, whose room is used again.
void ReadUtf16LittleEndianInto(const unsigned char* bytes, size_t units, std::u16string* text);
