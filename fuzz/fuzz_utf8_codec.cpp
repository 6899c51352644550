// The layer's UTF-8 codec: any byte string decodes and encodes back to the same bytes
// (file names need not be valid UTF-8), and text without escapes survives the other way.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "text_codec.h"

#include "fuzz_check.h"

namespace {

bool IsEscape(uint32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Bytes -> text -> bytes, from an exactly sized block.
  std::unique_ptr<char[]> narrow(new char[size]);
  if (size != 0) memcpy(narrow.get(), bytes, size);
  const std::wstring decoded = DecodeUtf8(narrow.get(), size);
  Check(decoded.size() <= size, "more characters than bytes");
  for (wchar_t ch : decoded) {
    const uint32_t c = static_cast<uint32_t>(ch);
    // Only the escapes of single bytes may lie among the surrogates.
    Check(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF || IsEscape(c)), "decoded value outside Unicode");
  }
  const std::string encoded = EncodeUtf8(decoded.data(), decoded.size());
  Check(encoded.size() == size && memcmp(encoded.data(), narrow.get(), size) == 0, "bytes do not round-trip");
  Check(DecodeUtf8(encoded) == decoded, "std::string overload differs");
  // As a name: the same text with every ':' escaped, and the same bytes back.
  const std::wstring name = DecodeName(narrow.get(), size);
  Check(name == EscapeNameColons(decoded) && name.find(L':') == std::wstring::npos, "name keeps a colon");
  Check(EncodeUtf8(name.data(), name.size()) == encoded, "name does not round-trip");
  // The terminated overload stops at the first zero character.
  const std::string upToZero = EncodeUtf8(decoded.c_str());
  Check(upToZero == std::string(narrow.get(), strnlen(narrow.get(), size)), "terminated overload differs");

  // The same input as wide characters (four bytes each): encoding never fails, and
  // text free of surrogates and values beyond Unicode round-trips.
  const size_t units = size / 4;
  std::unique_ptr<wchar_t[]> wide(new wchar_t[units]);
  bool plain = true;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t c = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
                       (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) |
                       (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    wide[i] = static_cast<wchar_t>(c);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) plain = false;
  }
  const std::string wideEncoded = EncodeUtf8(wide.get(), units);
  Check(wideEncoded.size() <= 4 * units, "more than four bytes per character");
  if (plain) {
    const std::wstring back = DecodeUtf8(wideEncoded);
    Check(back.size() == units && std::wmemcmp(back.data(), wide.get(), units) == 0, "text does not round-trip");
  }
  return 0;
}
