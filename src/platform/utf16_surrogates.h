// UTF-16's surrogate pairs: a code point above U+FFFF is a high unit followed by a low
// one. Pure rules, for the core and the layer alike.
#pragma once

#include <cstdint>

constexpr bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool IsSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
// The code point of a high unit and the low unit after it.
constexpr uint32_t CombineSurrogates(uint32_t high, uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
// The two units of a code point from U+10000 to U+10FFFF.
constexpr char16_t HighSurrogateOf(uint32_t codePoint) {
  return static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
}
constexpr char16_t LowSurrogateOf(uint32_t codePoint) {
  return static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
}
