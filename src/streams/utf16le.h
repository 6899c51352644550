// UTF-16LE names inside byte records (reparse data, stream lists) as wchar_t text.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes `units` UTF-16LE code units from bytes into out (capacity characters, terminator
// included), stopping early at a zero unit. Where wchar_t is 32-bit, surrogate pairs are
// combined and a lone surrogate is kept as it is. Returns the characters written.
size_t DecodeUtf16Le(const uint8_t* bytes, size_t units, wchar_t* out, size_t capacity, bool stopAtZero);
