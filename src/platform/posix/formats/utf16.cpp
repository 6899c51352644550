/*
 * Converts names between wchar_t text and UTF-16 units, joining or splitting surrogate pairs and
 * letting lone surrogates through, and assembles such units from little-endian bytes.
 */
#include "utf16.h"

#include "utf16_surrogates.h"

std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const uint32_t v = static_cast<uint32_t>(c);
    if (v < 0x10000) {
      out.push_back(static_cast<char16_t>(v));
    } else if (v <= 0x10FFFF) {
      // U+1F600, for example, becomes the pair D83D DE00.
      out.push_back(HighSurrogateOf(v));
      out.push_back(LowSurrogateOf(v));
    } else {
      out.push_back(static_cast<char16_t>(0xFFFD));  // no UTF-16 form exists
    }
  }
  return out;
}

std::wstring FromUtf16(const char16_t* units, size_t count) {
  std::wstring out;
  if (units == nullptr) return out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t u = units[i];
    // A high surrogate in the last place, or before anything but a low one, falls through and is
    // kept as a single character.
    if (IsHighSurrogate(u) && i + 1 < count) {
      const uint32_t next = units[i + 1];
      if (IsLowSurrogate(next)) {
        out.push_back(static_cast<wchar_t>(CombineSurrogates(u, next)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

std::u16string ReadUtf16LittleEndian(const unsigned char* bytes, size_t units) {
  std::u16string text;
  ReadUtf16LittleEndianInto(bytes, units, &text);
  return text;
}

void ReadUtf16LittleEndianInto(const unsigned char* bytes, size_t units, std::u16string* text) {
  text->resize(units);
  // Joining single bytes makes the result independent of host byte order and of the alignment of
  // bytes: 41 00 gives 0x0041.
  for (size_t i = 0; i < units; ++i) (*text)[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}
