// The formatter of every printed line, the same on both platforms: wsprintfW's conversions
// (%s wide string, %c wide character, %d, %i, %u, %x, %X, "l" 32 bits, I64 64 bits, %%, widths,
// precision, "-", "0", "#") without wsprintfW's limit of 1024 characters.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Turns the narrow string of %S and %hs into wide text; without one, each byte is one character.
typedef std::wstring (*NarrowDecoder)(const char* text);

// How the text of a %s argument is shown (the format's own text is shown as it is).
typedef std::wstring (*ArgumentShown)(const wchar_t* text, size_t length);

// Writes the text into buffer, cut to capacity - 1 characters and always terminated (nothing is
// written when buffer is null or capacity 0). Returns the length of the whole text, so a first
// call with capacity 0 measures the buffer that a second call fills.
size_t FormatWideText(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list args,
                      NarrowDecoder decodeNarrow = nullptr, ArgumentShown showArgument = nullptr);
