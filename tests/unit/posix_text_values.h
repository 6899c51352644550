// Text built from the values of its units, for the tests of the layer's text calls:
// narrow strings from byte values, wide strings from code point values (lone
// surrogates and escaped bytes included, which literals cannot spell).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

inline std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

inline std::wstring Wide(std::initializer_list<uint32_t> values) {
  std::wstring s;
  for (uint32_t v : values) s.push_back(static_cast<wchar_t>(v));
  return s;
}
